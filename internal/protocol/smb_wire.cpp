#include "internal/protocol/smb_wire.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

namespace varnel::protocol::smb::wire {

namespace {

base::Error transportError(int err) {
  if (err == EAGAIN || err == EWOULDBLOCK) err = ETIMEDOUT;
  return base::errnoError(err, "session helper");
}

}  // namespace

base::Status sendFrame(int fd, std::string_view head, std::span<const std::byte> data) {
  std::uint32_t size = static_cast<std::uint32_t>(head.size() + data.size());
  char sizeBytes[4];
  std::memcpy(sizeBytes, &size, sizeof size);
  iovec parts[3] = {{sizeBytes, sizeof sizeBytes},
                    {const_cast<char*>(head.data()), head.size()},
                    {const_cast<std::byte*>(data.data()), data.size()}};
  std::span<iovec> left(parts);
  while (!left.empty()) {
    msghdr msg{};
    msg.msg_iov = left.data();
    msg.msg_iovlen = left.size();
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(transportError(errno));
    auto sent = static_cast<std::size_t>(n);
    while (!left.empty() && sent >= left.front().iov_len) {
      sent -= left.front().iov_len;
      left = left.subspan(1);
    }
    if (!left.empty()) {
      left.front().iov_base = static_cast<char*>(left.front().iov_base) + sent;
      left.front().iov_len -= sent;
    }
  }
  return {};
}

base::Status recvExact(int fd, std::span<std::byte> buf) {
  while (!buf.empty()) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(transportError(errno));
    if (n == 0) return base::fail("session helper: connection closed", base::ErrorKind::Closed);
    buf = buf.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<std::uint32_t> recvFrameSize(int fd) {
  std::uint32_t size = 0;
  VN_TRY(recvExact(fd, std::as_writable_bytes(std::span(&size, 1))));
  if (size > kMaxFrame)
    return base::fail("session helper: frame too large", base::ErrorKind::Invalid);
  return size;
}

base::Status recvFrame(int fd, std::string& out) {
  VN_ASSIGN(size, recvFrameSize(fd));
  out.resize(size);
  return recvExact(fd, std::as_writable_bytes(std::span(out.data(), out.size())));
}

}  // namespace varnel::protocol::smb::wire
