/*
 * A client connection over TCP, optionally upgraded to TLS, whose blocking-style calls obey both a
 * deadline and a cancellable context. dial tries the resolved addresses in turn; startTls may then
 * put TLS on the same socket, after which read and write go through OpenSSL. The socket is
 * non-blocking: an operation that cannot proceed waits in waitFor and is tried again. Cancelling
 * the context shuts the socket down from another thread, which wakes that wait, and the error
 * paths then report the context's error in place of the socket's.
 */
#include "internal/email/conn.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>

#include "internal/base/sigpipe_guard.hpp"

namespace varnel::email {

using base::Clock;

// The descriptor as the cancelling thread sees it: shut down at most while it is open.
struct Conn::Shared {
  // Held across both system calls, so a cancel cannot reach a descriptor number that was closed
  // and given to another socket.
  std::mutex mu;
  int fd = -1;

  // Shuts down without closing: a poll in progress wakes up, and the number stays reserved until
  // the owner closes it.
  void shutdown() {
    std::lock_guard lock(mu);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  void close() {
    std::lock_guard lock(mu);
    if (fd >= 0) ::close(fd);
    // After this a late shutdown or a second close does nothing.
    fd = -1;
  }
};

namespace {

base::Error timeout(std::string_view step) {
  return base::Error("i/o timeout", base::ErrorKind::DeadlineExceeded).wrap(step);
}

bool isIpLiteral(const std::string& host) {
  in6_addr buf6{};
  in_addr buf4{};
  return ::inet_pton(AF_INET, host.c_str(), &buf4) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &buf6) == 1;
}

// The reason of the newest OpenSSL error, "tls error" when the queue is empty.
std::string sslReason() {
  // Clearing the queue after the peek keeps old entries from being taken for the cause of a later
  // failure. The text can be null even for a non-zero code, hence the second check.
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : "tls error";
}

}  // namespace

// fd_ is read from shared_, not from the moved-from parameter, so shared_ has to be declared
// before fd_ in the class.
Conn::Conn(base::Context ctx, std::shared_ptr<Shared> shared, Clock::duration io)
    : ctx_(std::move(ctx)), shared_(std::move(shared)), fd_(shared_->fd), io_(io) {
  // The callback owns a reference to Shared and knows nothing of the Conn, so the mutex it locks
  // outlives the Conn if need be.
  onDone_ = ctx_.onDone([s = shared_] { s->shutdown(); });
}

Conn::~Conn() {
  // The callback goes first and the descriptor last: SSL_set_fd leaves the descriptor's ownership
  // here, so SSL_free does not close it.
  onDone_.reset();
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (sslCtx_ != nullptr) SSL_CTX_free(sslCtx_);
  shared_->close();
}

base::Result<std::unique_ptr<Conn>> Conn::dial(const base::Context& ctx, const std::string& host,
                                               int port, Clock::time_point deadline,
                                               Clock::duration io) {
  auto addrs = base::resolve(ctx, host, port, deadline);
  if (!addrs) return std::unexpected(addrs.error().wrap("dial tcp"));
  // Returned unchanged if the resolver succeeds with an empty list; otherwise the last address's
  // failure replaces it.
  base::Error last("no addresses");
  for (std::size_t i = 0; i < addrs->size(); ++i) {
    const Address& addr = (*addrs)[i];
    auto now = Clock::now();
    // Checked before the deadline, so a cancelled dial is reported as cancelled even when time has
    // run out as well.
    if (auto err = ctx.err(); !err)
      return std::unexpected(err.error().wrapf("dial tcp {}", addr.text));
    if (now >= deadline) return std::unexpected(timeout(fmt::format("dial tcp {}", addr.text)));
    // Each address left gets an equal share of the time left, so one dead address cannot
    // use up the whole connect time-out.
    auto share = (deadline - now) / static_cast<long>(addrs->size() - i);
    int fd = ::socket(addr.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return std::unexpected(
          base::errnoError(errno, fmt::format("dial tcp {}: socket", addr.text)));
    auto shared = std::make_shared<Shared>();
    shared->fd = fd;
    // From here the Conn owns the descriptor, and a failed attempt closes it when conn leaves the
    // loop body.
    std::unique_ptr<Conn> conn(new Conn(ctx, std::move(shared), io));
    // With 30 s left and three addresses the first gets 10 s. If it is refused at once, the second
    // gets about 15 s, as unused time passes on.
    auto st = conn->connectTo(addr, now + share);
    if (st) return conn;
    last = st.error().wrapf("dial tcp {}", addr.text);
  }
  return std::unexpected(last);
}

base::Status Conn::connectTo(const Address& addr, Clock::time_point deadline) {
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr.storage), addr.length) == 0) return {};
  if (errno != EINPROGRESS) return std::unexpected(cause(base::errnoError(errno, "connect")));
  // The socket turns writable when the connect ends, whether it succeeded or failed; SO_ERROR
  // below tells which.
  VN_TRY(waitFor(POLLOUT, deadline));
  int soerr = 0;
  socklen_t len = sizeof soerr;
  ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soerr, &len);
  if (soerr != 0) return std::unexpected(cause(base::errnoError(soerr, "connect")));
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {};
}

// Returns once the socket is ready or has an error pending; the caller's next system call finds
// out which.
base::Status Conn::waitFor(short events, Clock::time_point deadline) {
  for (;;) {
    if (auto err = ctx_.err(); !err) return err;
    auto now = Clock::now();
    if (now >= deadline)
      return std::unexpected(base::Error("i/o timeout", base::ErrorKind::DeadlineExceeded));
    // Rounded up: 0.4 ms left becomes 1 ms. Rounding down would give 0 and spin until the
    // deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fd_, events, 0};
    // The cap keeps the value within int. A longer wait goes round the loop again, as does an
    // interrupted one.
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
    if (r < 0 && errno != EINTR) return std::unexpected(base::errnoError(errno, "poll"));
    // A cancel's shutdown also makes the socket ready, so the context is asked once more before
    // reporting success.
    if (r > 0) return ctx_.err();
  }
}

// A cancel shows up on the socket as an end of file or a broken connection, so the context's error
// takes precedence.
base::Error Conn::cause(base::Error other) const {
  if (auto err = ctx_.err(); !err) return err.error();
  return other;
}

// Repeats op until it finishes: a positive result is passed on, 0 means the peer closed the TLS
// session, and the rest become errors. op has to repeat the same call with the same arguments, as
// OpenSSL requires of a retry.
template <typename Op>
base::Result<int> Conn::sslCall(Op op, Clock::time_point deadline) {
  for (;;) {
    // SSL_get_error also looks at this thread's error queue, so a leftover entry would distort its
    // answer. errno is zeroed so that a value found below belongs to this call.
    ERR_clear_error();
    errno = 0;
    int r = op();
    if (r > 0) return r;
    int e = SSL_get_error(ssl_, r);
    // The direction comes from OpenSSL, not from the caller: a read may have to wait until the
    // socket is writable.
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      VN_TRY(waitFor(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline));
      continue;
    }
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    if (e == SSL_ERROR_SYSCALL && errno != 0)
      return std::unexpected(cause(base::errnoError(errno)));
    // No errno means that the peer ended the connection without closing the TLS session.
    if (e == SSL_ERROR_SYSCALL) return std::unexpected(cause(base::Error("unexpected EOF")));
    return std::unexpected(cause(base::Error(sslReason())));
  }
}

base::Status Conn::prepareTls(const std::string& serverName) {
  sslCtx_ = SSL_CTX_new(TLS_client_method());
  if (sslCtx_ == nullptr) return base::fail(sslReason());
  SSL_CTX_set_min_proto_version(sslCtx_, TLS1_2_VERSION);
  // With no callback OpenSSL's own verdict stands, and a bad certificate chain fails the
  // handshake.
  SSL_CTX_set_verify(sslCtx_, SSL_VERIFY_PEER, nullptr);
  const char* bundle = std::getenv("SSL_CERT_FILE");
  // A non-empty SSL_CERT_FILE replaces the system certificates, and a bundle that fails to load is
  // an error, not a reason to fall back on them.
  if (bundle != nullptr && *bundle != '\0') {
    if (SSL_CTX_load_verify_locations(sslCtx_, bundle, nullptr) != 1)
      return base::failf("loading CA bundle {}: {}", bundle, sslReason());
  } else if (SSL_CTX_set_default_verify_paths(sslCtx_) != 1) {
    return base::failf("loading system CA certificates: {}", sslReason());
  }
  ssl_ = SSL_new(sslCtx_);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return base::fail(sslReason());
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  // An address is matched against the certificate's IP entries and no server name is sent, since
  // SNI carries host names only.
  if (isIpLiteral(serverName)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str()) != 1)
      return base::fail(sslReason());
    return {};
  }
  // A wildcard has to fill a whole label: "*.example.com" can match, "m*.example.com" cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // Two separate jobs: the first sends the name to the server, the second has the certificate
  // checked against it.
  if (SSL_set_tlsext_host_name(ssl_, serverName.c_str()) != 1 ||
      SSL_set1_host(ssl_, serverName.c_str()) != 1)
    return base::fail(sslReason());
  return {};
}

// ssl_ is null again after any failure, because read and write take a non-null ssl_ to mean that
// TLS is up.
base::Status Conn::startTls(const std::string& serverName, Clock::time_point deadline) {
  if (auto st = prepareTls(serverName); !st) {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = nullptr;
    return st;
  }
  // OpenSSL writes to the socket without MSG_NOSIGNAL, so its calls run under this guard; the
  // plain send passes the flag instead.
  base::SigpipeGuard guard;
  auto r = sslCall([this] { return SSL_connect(ssl_); }, deadline);
  if (r && *r > 0) return {};
  // Fetched before SSL_free destroys it. The context's error comes first, then the certificate's,
  // which says more than a general handshake failure.
  long verify = SSL_get_verify_result(ssl_);
  SSL_free(ssl_);
  ssl_ = nullptr;
  if (auto err = ctx_.err(); !err) return err;
  if (verify != X509_V_OK)
    return base::failf("tls: failed to verify certificate: {}",
                       X509_verify_cert_error_string(verify));
  if (!r) return std::unexpected(r.error().wrap("tls handshake"));
  return base::fail("tls handshake: unexpected EOF");
}

// Returns 0 at the end of the stream. buf must not be empty, because a plain recv of 0 bytes
// returns 0 as well.
base::Result<std::size_t> Conn::read(std::span<char> buf) {
  auto deadline = Clock::now() + io_;
  int want = static_cast<int>(std::min<std::size_t>(buf.size(), 1 << 20));
  if (ssl_ != nullptr) {
    base::SigpipeGuard guard;
    auto r = sslCall([&] { return SSL_read(ssl_, buf.data(), want); }, deadline);
    if (!r) {
      // Names the step only for this call's own time-out; when the context is done, its error
      // passes through unchanged.
      if (r.error().is(base::ErrorKind::DeadlineExceeded) && !ctx_.done())
        return std::unexpected(timeout("read"));
      return std::unexpected(r.error());
    }
    return static_cast<std::size_t>(*r);
  }
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), static_cast<std::size_t>(want), 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      // A cancel's shutdown reads as an end of file, which must not pass for the peer's normal
      // close.
      if (auto err = ctx_.err(); !err) return std::unexpected(err.error());
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return std::unexpected(cause(base::errnoError(errno, "read")));
    if (auto st = waitFor(POLLIN, deadline); !st) {
      if (st.error().is(base::ErrorKind::DeadlineExceeded) && !ctx_.done())
        return std::unexpected(timeout("read"));
      return std::unexpected(st.error());
    }
  }
}

base::Status Conn::write(std::string_view data) {
  // One deadline for all of data, not one per chunk, so a slow peer cannot stretch the call by
  // accepting a little at a time.
  auto deadline = Clock::now() + io_;
  auto timedOut = [&](const base::Error& e) {
    return e.is(base::ErrorKind::DeadlineExceeded) && !ctx_.done() ? timeout("write") : e;
  };
  while (!data.empty()) {
    // At most 1 MiB per call, which also fits OpenSSL's int length; 3 MiB takes at least three
    // rounds.
    int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
    if (ssl_ != nullptr) {
      base::SigpipeGuard guard;
      auto r = sslCall([&] { return SSL_write(ssl_, data.data(), chunk); }, deadline);
      if (!r) return std::unexpected(timedOut(r.error()));
      if (*r == 0) return base::fail("write: connection closed");
      data.remove_prefix(static_cast<std::size_t>(*r));
      continue;
    }
    ssize_t n = ::send(fd_, data.data(), static_cast<std::size_t>(chunk), MSG_NOSIGNAL);
    if (n >= 0) {
      // send may accept less than the chunk, so the loop drops just the bytes taken and offers the
      // rest again.
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return std::unexpected(cause(base::errnoError(errno, "write")));
    if (auto st = waitFor(POLLOUT, deadline); !st) return std::unexpected(timedOut(st.error()));
  }
  return {};
}

}  // namespace varnel::email
