#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/resolve.hpp"

struct ssl_st;
struct ssl_ctx_st;

namespace varnel::email {

using base::Address;
using base::joinHostPort;

// How long a send may wait: the connect (name lookup included) and each single read or write.
struct Timeouts {
  base::Clock::duration connect = std::chrono::seconds(15);
  base::Clock::duration io = std::chrono::seconds(30);
};

// One TCP connection, plain or under TLS. Every read and write waits at most the i/o time-out
// and ends early when the context ends (the socket is shut down from the cancelling thread).
class Conn {
 public:
  // Connects to host:port by the deadline (name lookup included); errors read
  // "dial tcp <addr>: ...". io is the limit of each later read and write.
  static base::Result<std::unique_ptr<Conn>> dial(const base::Context& ctx, const std::string& host,
                                                  int port, base::Clock::time_point deadline,
                                                  base::Clock::duration io);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // TLS handshake with the server certificate checked against serverName (a DNS name or an
  // IP literal). The CA bundle is SSL_CERT_FILE when set, else the system's default paths.
  // The handshake ends by the deadline.
  base::Status startTls(const std::string& serverName, base::Clock::time_point deadline);
  bool encrypted() const { return ssl_ != nullptr; }

  // Some bytes, 0 at the end of the stream.
  base::Result<std::size_t> read(std::span<char> buf);
  base::Status write(std::string_view data);

 private:
  struct Shared;
  Conn(base::Context ctx, std::shared_ptr<Shared> shared, base::Clock::duration io);
  base::Status connectTo(const Address& addr, base::Clock::time_point deadline);
  base::Status prepareTls(const std::string& serverName);
  // Waits until the socket is ready for events, the deadline passes or the context ends.
  base::Status waitFor(short events, base::Clock::time_point deadline);
  // The context's error when it ended, else the given one.
  base::Error cause(base::Error other) const;
  // Runs one OpenSSL call until it completes, waiting on the socket as it asks.
  template <typename Op>
  base::Result<int> sslCall(Op op, base::Clock::time_point deadline);

  base::Context ctx_;
  std::shared_ptr<Shared> shared_;
  int fd_ = -1;
  base::DoneRegistration onDone_;
  base::Clock::duration io_;
  ::ssl_ctx_st* sslCtx_ = nullptr;
  ::ssl_st* ssl_ = nullptr;
};

}  // namespace varnel::email
