/*
 * Opens a TCP connection to a host and port, then checks that the peer on it answers an SMB2
 * NEGOTIATE. The two steps are separate calls: dialTcp returns a connected non-blocking socket,
 * and negotiate sends its request over such a descriptor and waits for the first bytes back. Waits
 * in negotiate go through awaitReady, which watches the socket, the context and one shared
 * deadline together.
 */
#include "internal/protocol/smb_dial.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "internal/base/time_source.hpp"

namespace varnel::protocol::smb {

namespace {

// An SMB2 NEGOTIATE request (dialects 2.0.2 to 3.0.2) in its NetBIOS session frame.
std::string negotiateRequest() {
  std::string smb(64, '\0');
  smb.replace(0, 4, "\xfeSMB");
  smb[4] = 64;  // header size
  smb[14] = 1;  // credits asked for
  std::string body(36, '\0');
  body[0] = 36;  // body size
  body[2] = 4;   // dialect count
  body[4] = 1;   // signing enabled
  for (std::uint16_t dialect : {0x0202, 0x0210, 0x0300, 0x0302}) {
    body += static_cast<char>(dialect & 0xff);
    body += static_cast<char>(dialect >> 8);
  }
  // The header is 64 bytes, the fixed body 36 and the four dialects 8, so msg is 108 bytes and the
  // frame starts 0, 0, 0, 108. The frame length is big-endian, unlike the little-endian dialects
  // above.
  std::string msg = smb + body;
  std::string frame(4, '\0');
  frame[2] = static_cast<char>(msg.size() >> 8);
  frame[3] = static_cast<char>(msg.size() & 0xff);
  return frame + msg;
}

// Waits until fd is ready for events, ctx ends or the time-out passes.
base::Status awaitReady(const base::Context& ctx, int fd, short events,
                        base::Clock::time_point until) {
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return std::unexpected(base::errnoError(errno, "eventfd"));
  // The callback makes wake readable, so a poll already blocked returns at once and the next
  // round's ctx.err() reports the end.
  auto done = ctx.onDone([w = wake.get()] {
    std::uint64_t one = 1;
    (void)!::write(w, &one, sizeof one);
  });
  for (;;) {
    VN_TRY(ctx.err());
    // Rounded up, so 0.4 ms left still polls for 1 ms instead of counting as timed out.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - base::Clock::now());
    if (left.count() <= 0) return base::fail("negotiate: connection timed out");
    pollfd p[2] = {{fd, events, 0}, {wake.get(), POLLIN, 0}};
    int n = ::poll(p, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::errnoError(errno, "poll"));
    // Error and hang-up events count as ready too; the caller's send or recv then reports the
    // actual cause.
    if (p[0].revents != 0) return {};
  }
}

}  // namespace

base::Result<base::UniqueFd> dialTcp(const std::string& host, int port,
                                     std::chrono::milliseconds timeout) {
  std::string addr = fmt::format("{}:{}", host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0)
    return base::failf("dial tcp: lookup {}: no such host ({})", host, ::gai_strerror(rc));
  // Holds the latest address's failure, and stands as is only if the lookup gave an empty list.
  base::Error last("dial tcp " + addr + ": no address");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    base::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
      last = base::errnoError(errno, "dial tcp " + addr + ": socket");
      continue;
    }
    int err = 0;
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        // Writability only means the attempt has ended. SO_ERROR then replaces EINPROGRESS in err
        // with the outcome, 0 when connected.
        pollfd p{fd.get(), POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
        socklen_t len = sizeof err;
        if (n == 0)
          err = ETIMEDOUT;
        else if (n < 0 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0)
          err = errno;
      }
    }
    if (err == 0) {
      ::freeaddrinfo(res);
      return fd;
    }
    last = err == ETIMEDOUT ? base::Error("dial tcp " + addr + ": i/o timeout")
                            : base::errnoError(err, "dial tcp " + addr + ": connect");
  }
  ::freeaddrinfo(res);
  return std::unexpected(last);
}

base::Status negotiate(const base::Context& ctx, int fd, std::chrono::milliseconds timeout) {
  // One deadline covers sending and receiving, so partial sends don't extend the limit.
  auto until = base::Clock::now() + timeout;
  std::string req = negotiateRequest();
  std::size_t sent = 0;
  while (sent < req.size()) {
    VN_TRY(awaitReady(ctx, fd, POLLOUT, until));
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the
    // process.
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return std::unexpected(base::errnoError(errno, "negotiate"));
    sent += static_cast<std::size_t>(n);
  }
  for (;;) {
    VN_TRY(awaitReady(ctx, fd, POLLIN, until));
    // Any byte counts as an answer; the reply's content is not parsed.
    char reply[64];
    ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return std::unexpected(base::errnoError(errno, "negotiate"));
    if (n == 0) return base::fail("negotiate: unexpected eof");
    return {};
  }
}

}  // namespace varnel::protocol::smb
