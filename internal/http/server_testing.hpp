#pragma once

// Test helpers for the HTTP layer: a server on a free loopback port, a keep-alive client, a
// raw connection, a self-signed certificate.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <memory>
#include <thread>

#include "internal/http/server.hpp"
#include "internal/testing/test_certificate.hpp"

namespace varnel::http::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  bhttp::response<bhttp::string_body> raw;
  std::string header(std::string_view name) const { return std::string(raw[name]); }
};

// A small keep-alive client over one connection.
class Client {
 public:
  explicit Client(int port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  }
  Reply send(std::string method, std::string target,
             std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
    bhttp::request<bhttp::string_body> req(bhttp::string_to_verb(method), target, 11);
    req.set(bhttp::field::host, "127.0.0.1");
    for (auto& [n, v] : headers)
      req.set(n, v);
    req.body() = std::move(body);
    req.prepare_payload();
    bhttp::write(socket_, req);
    Reply reply;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(1 << 26);
    if (method == "HEAD") parser.skip(true);
    bhttp::read(socket_, buffer_, parser);
    reply.raw = parser.release();
    reply.status = reply.raw.result_int();
    return reply;
  }
  tcp::socket& socket() { return socket_; }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// A raw connection for streams: reads until a text shows up. The client side may take
// another loopback address (every 127.x.y.z answers) to stand for another client.
class RawConn {
 public:
  explicit RawConn(int port, const char* source = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, source, &from.sin_addr), 1);
    int one = 1;  // the port is picked at connect, as without the bind
    setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{.tv_sec = 0, .tv_usec = 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConn() { close(); }
  void sendText(std::string_view s) {
    ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size());
  }
  // Reads until `want` was seen or the connection ends or 5 s pass.
  bool waitFor(std::string_view want) {
    auto until = std::chrono::steady_clock::now() + 5s;
    while (text_.find(want) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return text_.find(want) != std::string::npos;
      if (n > 0) text_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // True when the server closed the connection within 5 s.
  bool waitClosed() {
    auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n > 0) text_.append(buf, static_cast<size_t>(n));
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return true;
    }
    return false;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  const std::string& text() const { return text_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string text_;
};

// Runs a server on a free loopback port for the test's length.
class Running {
 public:
  explicit Running(Handler handler, ServerOptions options = {}) {
    options.host = "127.0.0.1";
    options.port = 0;
    start(std::make_unique<Server>(options, std::move(handler)));
  }
  explicit Running(const Router& router, ServerOptions options = {}) {
    options.host = "127.0.0.1";
    options.port = 0;
    start(std::make_unique<Server>(options, router));
  }
  void start(std::unique_ptr<Server> server) {
    server_ = std::move(server);
    auto st = server_->listen();
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    thread_ = std::thread([this] { result_ = server_->serve(); });
  }
  // A test that cares how the server stopped calls stop() itself.
  ~Running() { (void)stop(); }
  base::Status stop(base::Clock::duration wait = 5s) {
    if (!thread_.joinable()) return {};
    auto [ctx, cancel] = base::withTimeout(base::Context::background(), wait);
    auto st = server_->shutdown(ctx);
    thread_.join();
    return st;
  }
  int port() const { return server_->port(); }
  const base::Status& result() const { return result_; }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  base::Status result_;
};

using varnel::testing::writeTestCertificate;

}  // namespace varnel::http::testing
