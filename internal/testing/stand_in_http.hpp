#pragma once

// Stand-ins on loopback for the peer tests: the listener that hands each connection to a
// session (StandInServer, which the FTP and S3 stand-ins build on), the reader of one HTTP
// request, and a stand-in HTTP(S) server whose answers the test scripts: one request per
// connection, answered with a head, a body and then a piece sent again and again (an answer
// larger than any client should take, or one dripped out slowly), counting the bytes of it the
// client took.

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/strings.hpp"
#include "internal/testing/peer_server.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/testing/test_certificate.hpp"

namespace varnel::testing {

// One accepted connection, plain or TLS.
class StandInLink {
 public:
  StandInLink(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  long recv(char* buf, std::size_t n) {
    return ssl_ != nullptr ? SSL_read(ssl_, buf, static_cast<int>(n)) : ::recv(fd_, buf, n, 0);
  }
  long send(const char* data, std::size_t n) {
    return ssl_ != nullptr ? SSL_write(ssl_, data, static_cast<int>(n))
                           : ::send(fd_, data, n, MSG_NOSIGNAL);
  }

  // Sends all of data, or as much as the peer takes before it goes away; the bytes sent.
  std::size_t sendSome(std::string_view data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      long n = send(data.data() + sent, std::min<std::size_t>(data.size() - sent, 16 * 1024));
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    return sent;
  }

  // Sends piece again and again until total bytes went out or the peer stops taking them; a
  // small send buffer keeps what waits in the kernel small. With a pause, each piece waits
  // that long first (a peer that drips its answer). The bytes sent.
  std::size_t sendRepeated(std::string_view piece, std::size_t total,
                           std::chrono::milliseconds pause = {}) {
    int small = 64 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::size_t sent = 0;
    while (sent < total) {
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
      auto part = piece.substr(0, std::min(piece.size(), total - sent));
      std::size_t n = sendSome(part);
      sent += n;
      if (n < part.size()) break;
    }
    return sent;
  }

 private:
  int fd_;
  SSL* ssl_;
};

// The largest resident memory of this process so far, in bytes: what a hostile peer's answer
// cost at most, for tests that bound it.
inline std::int64_t peakResidentBytes() {
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  return static_cast<std::int64_t>(use.ru_maxrss) * 1024;
}

// Sets an environment variable for a scope and puts back what it held.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A loopback listener and the task that accepts its connections one at a time and hands each
// to the session function (reads time out after 10 seconds), until stopped; a session that
// waits long on its own watches the stop token. Declare it as the last member of its owner, so
// it starts after and stops before what the session uses.
class StandInServer {
 public:
  using Session = std::function<void(int fd, const std::stop_token& stop)>;
  explicit StandInServer(std::function<void(int fd)> session)
      : StandInServer(
            Session([s = std::move(session)](int fd, const std::stop_token&) { s(fd); })) {}
  explicit StandInServer(Session session) : session_(std::move(session)) {
    auto l = varnel::testing::listenLoopback();
    EXPECT_GE(l.fd, 0);
    fd_ = l.fd;
    port_ = l.port;
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;
  ~StandInServer() {
    stop();
    ::close(fd_);
  }

  int port() const { return port_; }
  // Returns once the session under way ended; no further connection is taken.
  void stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      timeval tv{10, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      session_(c, stop);
      ::close(c);
    }
  }

  Session session_;
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

// One request as a stand-in reads it: method, target and the length of its body (read and
// dropped); none when the client went away first, or when `lost` takes the request line (a
// network that swallows the request before its body).
struct StandInRequest {
  std::string method, target;
  std::size_t length = 0;
};

inline std::optional<StandInRequest> readRequest(
    int c, const std::function<bool(const std::string&)>& lost = {}) {
  std::string in;
  char buf[64 * 1024];
  while (in.find("\r\n\r\n") == std::string::npos) {
    auto n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    in.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t headEnd = in.find("\r\n\r\n") + 4;
  std::string head = base::toLower(in.substr(0, headEnd));
  std::string line = in.substr(0, in.find("\r\n"));
  if (lost && lost(line)) return std::nullopt;
  std::size_t length = 0;
  if (auto at = head.find("content-length:"); at != std::string::npos)
    length = std::stoull(head.substr(at + 15));
  if (head.find("expect: 100-continue") != std::string::npos)
    (void)::send(c, "HTTP/1.1 100 Continue\r\n\r\n", 25, MSG_NOSIGNAL);
  std::size_t got = in.size() - headEnd;
  while (got < length) {
    auto n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  StandInRequest req;
  req.method = line.substr(0, line.find(' '));
  req.target = line.substr(req.method.size() + 1, line.rfind(' ') - req.method.size() - 1);
  req.length = got;
  return req;
}

// A certificate for 127.0.0.1 in a folder of its own, and a TLS server context that uses it.
class StandInIdentity {
 public:
  StandInIdentity() {
    varnel::testing::writeTestCertificate(certFile(), dir_ + "/key.pem");
    ctx_ = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate_file(ctx_, certFile().c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, (dir_ + "/key.pem").c_str(), SSL_FILETYPE_PEM), 1);
    // A client that hangs up mid-answer must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
  }
  StandInIdentity(const StandInIdentity&) = delete;
  StandInIdentity& operator=(const StandInIdentity&) = delete;
  ~StandInIdentity() { SSL_CTX_free(ctx_); }
  std::string certFile() const { return dir_ + "/cert.pem"; }
  SSL_CTX* ctx() const { return ctx_; }

 private:
  varnel::testing::TempDir tmp_{"varnel-standin"};
  std::string dir_ = tmp_.string();
  SSL_CTX* ctx_ = nullptr;
};

class StandInHttp {
 public:
  struct Answer {
    std::string head;  // the status line and header lines, each ending in CRLF
    std::string body;
    std::string repeat;           // sent after the body ...
    std::size_t repeatBytes = 0;  // ... until this many bytes of it went out
  };
  // Gets the request line ("GET /x HTTP/1.1") and the request's number, from 1.
  using Script = std::function<Answer(const std::string& requestLine, int n)>;

  // With tls, it speaks HTTPS with a certificate of its own for 127.0.0.1 (see caFile).
  explicit StandInHttp(Script script, bool tls = false)
      : script_(std::move(script)),
        identity_(tls ? std::make_unique<StandInIdentity>() : nullptr) {}

  int port() const { return server_.port(); }
  std::string url() const {
    return (identity_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port());
  }
  // From now on every repeated piece waits this long before it goes out: answers drip.
  void drip(std::chrono::milliseconds pause) { drip_ = pause; }
  // The certificate a client must trust (SSL_CERT_FILE) to reach the HTTPS stand-in.
  std::string caFile() const { return identity_ ? identity_->certFile() : ""; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The bytes of the repeated piece the last answer got out, once it ended (the client took
  // all or went away); waits up to 10 seconds for that.
  std::size_t repeatedBytesSent() {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(answered_.wait_for(lock, std::chrono::seconds(10), [&] {
      return ended_ == requests_.size();
    })) << "the answer did not end";
    return repeated_;
  }

 private:
  void session(int c) {
    SSL* ssl = nullptr;
    if (identity_) {
      ssl = SSL_new(identity_->ctx());
      SSL_set_fd(ssl, c);
    }
    if (ssl == nullptr || SSL_accept(ssl) == 1) {
      StandInLink link(c, ssl);
      handle(link);
    }
    if (ssl != nullptr) SSL_free(ssl);
  }

  void handle(StandInLink& link) {
    std::string in;
    char buf[16 * 1024];
    while (in.find("\r\n\r\n") == std::string::npos) {
      long n = link.recv(buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t headEnd = in.find("\r\n\r\n") + 4;
    std::string head = base::toLower(in.substr(0, headEnd));
    std::size_t length = 0;
    if (auto at = head.find("content-length:"); at != std::string::npos)
      length = std::stoull(head.substr(at + 15));
    for (std::size_t got = in.size() - headEnd; got < length;) {
      long n = link.recv(buf, sizeof buf);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    std::string line = in.substr(0, in.find("\r\n"));
    int n = 0;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(line);
      n = static_cast<int>(requests_.size());
    }
    Answer a = script_(line, n);
    std::string opening = a.head + "Connection: close\r\n\r\n";
    std::size_t repeated = 0;
    if (link.sendSome(opening) == opening.size() && link.sendSome(a.body) == a.body.size())
      repeated = link.sendRepeated(a.repeat, a.repeatBytes, drip_.load());
    std::lock_guard lock(mu_);
    repeated_ = repeated;
    ++ended_;
    answered_.notify_all();
  }

  Script script_;
  std::unique_ptr<StandInIdentity> identity_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::condition_variable answered_;
  std::size_t ended_ = 0;
  std::size_t repeated_ = 0;
  std::atomic<std::chrono::milliseconds> drip_{std::chrono::milliseconds(0)};
  StandInServer server_{[this](int c) { session(c); }};
};

}  // namespace varnel::testing
