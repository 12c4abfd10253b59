// No request can end the server: limits, time-outs, the connection cap and shutdown.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <boost/asio/ssl.hpp>
#include <filesystem>
#include <fstream>
#include <future>

#include "internal/http/filters.hpp"
#include "internal/http/server_testing.hpp"
#include "internal/http/sse.hpp"

namespace varnel::http {
namespace {

using namespace testing;

// A raw client over plain TCP or TLS that sends bytes and reads one answer, with time-outs.
class Peer {
 public:
  Peer(int port, asio::ssl::context* tls) : plain_(ioc_) {
    plain_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    timeval tv{.tv_sec = 5, .tv_usec = 0};
    setsockopt(plain_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(plain_.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (!tls) return;
    tls_ = std::make_unique<Tls>(std::move(plain_), *tls);
    tls_->handshake(asio::ssl::stream_base::client);
  }

  int fd() { return tls_ ? tls_->next_layer().native_handle() : plain_.native_handle(); }

  // Writes all of data; false when the server stopped taking it.
  bool send(std::string_view data) {
    boost::system::error_code ec;
    with([&](auto& s) { asio::write(s, asio::buffer(data.data(), data.size()), ec); });
    return !ec;
  }

  // Reads until the answer's header and its Content-Length body are in, or the stream ends.
  std::string answer() {
    std::string text;
    char buf[8192];
    for (;;) {
      auto head_end = text.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        auto at = text.find("Content-Length: ");
        std::size_t length = at == std::string::npos ? 0 : std::stoul(text.substr(at + 16));
        if (text.size() >= head_end + 4 + length) return text;
      }
      boost::system::error_code ec;
      std::size_t n = 0;
      with([&](auto& s) { n = s.read_some(asio::buffer(buf), ec); });
      text.append(buf, n);
      if (ec) return text;
    }
  }

 private:
  using Tls = asio::ssl::stream<tcp::socket>;
  template <typename Fn>
  void with(Fn fn) {
    if (tls_) {
      fn(*tls_);
    } else {
      fn(plain_);
    }
  }
  asio::io_context ioc_;
  tcp::socket plain_;
  std::unique_ptr<Tls> tls_;
};

std::string statusLine(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n"));
}

// A server on plain HTTP or TLS, with the shipped limits unless the test says otherwise.
class Limits : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      dir_ = std::filesystem::temp_directory_path() /
             ("vn-limits-" + std::to_string(getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
      std::filesystem::create_directories(std::filesystem::path(dir_));
      writeTestCertificate(dir_ + "/cert.pem", dir_ + "/key.pem");
      clientTls_.emplace(asio::ssl::context::tls_client);
      clientTls_->set_verify_mode(asio::ssl::verify_none);
    }
    router_.get("/api/health", [](Request&, Response& r) { r.write("{\"status\":\"ok\"}\n"); });
    router_.post("/echo", [](Request& q, Response& r) { r.write(std::to_string(q.body.size())); });
    router_.get("/throw", [](Request&, Response&) { throw std::runtime_error("handler broke"); });
    router_.get("/throw-other", [](Request&, Response&) { throw 42; });
    router_.handleWithOwnBody("POST", "/upload", [](Request& q, Response& r) {
      if (auto st = q.readBody(4 << 20); !st) return writeError(r, 400, st.error().message());
      r.write(std::to_string(q.body.size()));
    });
  }
  void TearDown() override {
    server_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void start(ServerOptions options = {}) {
    if (GetParam()) {
      options.tls = true;
      options.certFile = dir_ + "/cert.pem";
      options.keyFile = dir_ + "/key.pem";
    }
    server_ = std::make_unique<Running>(router_, options);
  }
  Peer peer() { return Peer(server_->port(), clientTls_ ? &*clientTls_ : nullptr); }
  std::string roundTrip(const std::string& request) {
    Peer p = peer();
    p.send(request);
    return p.answer();
  }
  void expectHealthy() {
    EXPECT_EQ(statusLine(roundTrip("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n")),
              "HTTP/1.1 200 OK");
  }

  Router router_;
  std::unique_ptr<Running> server_;
  std::string dir_;
  std::optional<asio::ssl::context> clientTls_;
};

TEST_P(Limits, OverLongHeadersAndTrailersAnswer431WithTheShippedLimits) {
  start();
  const std::string field(70000, 'a');
  // One field of 70,000 bytes, above the parser's own per-field limit.
  EXPECT_EQ(statusLine(roundTrip("GET /login HTTP/1.1\r\nHost: x\r\nX-Big: " + field + "\r\n\r\n")),
            "HTTP/1.1 431 Request Header Fields Too Large");
  expectHealthy();
  // The same in a chunked trailer.
  EXPECT_EQ(statusLine(roundTrip("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                                 "chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Trailer: " +
                                 field + "\r\n\r\n")),
            "HTTP/1.1 431 Request Header Fields Too Large");
  expectHealthy();
  // 2 MB of header, sent while the answer is read.
  {
    Peer p = peer();
    std::string big = "GET /login HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; big.size() < (2u << 20); ++i)
      big += "X-F" + std::to_string(i) + ": " + std::string(1000, 'b') + "\r\n";
    big += "\r\n";
    if (GetParam()) {
      p.send(big);  // TLS cannot read and write from two threads: send, then read
      EXPECT_EQ(statusLine(p.answer()), "HTTP/1.1 431 Request Header Fields Too Large");
    } else {
      std::thread sender([&] { (void)::send(p.fd(), big.data(), big.size(), MSG_NOSIGNAL); });
      EXPECT_EQ(statusLine(p.answer()), "HTTP/1.1 431 Request Header Fields Too Large");
      ::shutdown(p.fd(), SHUT_RDWR);
      sender.join();
    }
  }
  expectHealthy();
  EXPECT_EQ(statusLine(roundTrip("GARBAGE\r\n\r\n")), "HTTP/1.1 400 Bad Request");
  expectHealthy();
}

TEST_P(Limits, AThrowingHandlerAnswers500AndTheServerLives) {
  start();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(statusLine(roundTrip("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n")),
            "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(statusLine(roundTrip("GET /throw-other HTTP/1.1\r\nHost: x\r\n\r\n")),
            "HTTP/1.1 500 Internal Server Error");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("handler broke"), std::string::npos);
  expectHealthy();
}

TEST_P(Limits, BodiesOverTheCapAre413WithoutBeingRead) {
  start();
  // Content-Length over the cap: the answer comes although no byte of the body was sent.
  EXPECT_EQ(statusLine(roundTrip("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 20971520\r\n"
                                 "Content-Type: application/x-www-form-urlencoded\r\n\r\nab")),
            "HTTP/1.1 413 Payload Too Large");
  // A chunked body stops at the cap.
  {
    Peer p = peer();
    p.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    std::string chunk = fmt::format("{:x}\r\n{}\r\n", 256 << 10, std::string(256 << 10, 'c'));
    for (int i = 0; i < 5; ++i)
      if (!p.send(chunk)) break;
    EXPECT_EQ(statusLine(p.answer()), "HTTP/1.1 413 Payload Too Large");
  }
  // At the cap it is taken.
  EXPECT_EQ(roundTrip("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" +
                      std::string(1 << 20, 'd'))
                .substr(0, 12),
            "HTTP/1.1 200");
  expectHealthy();
}

// Every field of the shared security header set, as it stands in an answer's header block.
void expectSecurityHeaders(const std::string& answer, bool tls) {
  Headers want;
  setSecurityHeaders(want, tls);
  ASSERT_FALSE(want.empty());
  const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
  for (const auto& [name, value] : want.fields())
    EXPECT_NE(head.find("\r\n" + name + ": " + value + "\r\n"), std::string::npos)
        << name << " missing from\n"
        << head;
  EXPECT_EQ(head.find("Strict-Transport-Security") != std::string::npos, tls) << head;
}

TEST_P(Limits, TheLayersOwnAnswersCarryTheSecurityHeaders) {
  ServerOptions options;
  options.headerTimeout = 300ms;
  start(options);
  const std::pair<std::string, std::string> cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 20971520\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      // A header begun and never ended: answered at the header time.
      {"GET / HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 408 Request Timeout"},
  };
  for (const auto& [request, status] : cases) {
    SCOPED_TRACE(status);
    std::string answer = roundTrip(request);
    EXPECT_EQ(statusLine(answer), status);
    expectSecurityHeaders(answer, GetParam());
  }
  // A connection that sent nothing is closed without an answer.
  {
    Peer silent = peer();
    EXPECT_EQ(silent.answer(), "");
  }
  if (GetParam()) return;  // beyond the cap a TLS client is only closed, before its handshake
  options.maxConnectionsPerAddress = 1;
  start(options);
  Peer held = peer();
  std::string answer = peer().answer();
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 503 Service Unavailable");
  expectSecurityHeaders(answer, false);
}

// A byte of the body every 50 ms for 600 ms, far below a pace of 307 bytes in 300 ms; what
// comes after the answer the server discards before it closes.
void trickle(Peer& p) {
  for (int i = 0; i < 12 && p.send("x"); ++i)
    std::this_thread::sleep_for(50ms);
}

// Bodies below the pace, whoever reads them, sent as a length or in chunks: each is answered
// 408 once a window has passed without its share, while the client still sends.
TEST_P(Limits, ABodyBelowThePaceIsAnswered408) {
  ServerOptions options;
  EXPECT_EQ(options.minBodyBytesPerSecond, 1024u);
  EXPECT_EQ(options.bodyPaceWindow, 10s);
  options.bodyPaceWindow = 300ms;  // a share of 307 bytes
  start(options);
  struct Case {
    const char* name;
    std::string head;
    bool trickle;  // else one byte, then nothing
  } cases[] = {
      {"length, then nothing", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n",
       false},
      {"length, trickled", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n",
       true},
      {"chunked, then nothing",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nfffff\r\n", false},
      {"chunked, trickled",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nfffff\r\n", true},
      {"read by its handler, trickled",
       "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", true},
      {"read by its handler after 100-continue",
       "POST /upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 100000\r\n\r\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer p = peer();
    ASSERT_TRUE(p.send(c.head + "x"));
    if (c.trickle) trickle(p);
    std::string answer = p.answer();
    if (answer.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) answer.erase(0, 25);
    if (answer.empty()) answer = p.answer();
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 408 Request Timeout");
    expectSecurityHeaders(answer, GetParam());
    EXPECT_EQ(answer.find("request body too slow"), std::string::npos) << "the handler's answer";
  }
  expectHealthy();
  // A body that comes at once is taken, to the handler's route too.
  EXPECT_EQ(
      statusLine(roundTrip("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc")),
      "HTTP/1.1 200 OK");
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, Limits, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST(Limits, ARouteThatReadsItsOwnBodyDoesSoAfterItsFilters) {
  Router router;
  std::atomic<int> reached{0};
  Group guarded = router.group();
  guarded.use([](Handler next) -> Handler {
    return [next](Request& q, Response& r) {
      if (q.headers.get("X-Session") != "ok") return redirect(r, "/login", 303);
      next(q, r);
    };
  });
  guarded.handleWithOwnBody("POST", "/import", [&](Request& q, Response& r) {
    ++reached;
    if (auto st = q.readBody(4 << 20); !st) return writeError(r, 400, st.error().message());
    r.write(std::to_string(q.body.size()));
  });
  Running server(router);
  const std::string three_mb(3 << 20, 'x');

  // Signed out: the filter answers and nothing of the 3 MB was waited for.
  RawConn raw(server.port());
  raw.sendText("POST /import HTTP/1.1\r\nHost: x\r\nContent-Length: 3145728\r\n\r\n");
  EXPECT_TRUE(raw.waitFor("HTTP/1.1 303 See Other"));
  EXPECT_EQ(reached.load(), 0);
  // Signed in: the larger body is taken; above the route's own limit it is refused unread.
  Client in(server.port());
  EXPECT_EQ(in.send("POST", "/import", {{"X-Session", "ok"}}, three_mb).raw.body(), "3145728");
  RawConn over(server.port());
  over.sendText(
      "POST /import HTTP/1.1\r\nHost: x\r\nX-Session: ok\r\nContent-Length: 9000000\r\n\r\n");
  EXPECT_TRUE(over.waitFor("request body too large\n"));
  EXPECT_NE(over.text().find("HTTP/1.1 400 Bad Request"), std::string::npos);
}

TEST(Limits, HeaderBlockTimeAndIdleReadsAndWrites) {
  Router router;
  router.post("/echo", [](Request& q, Response& r) { r.write(std::to_string(q.body.size())); });
  router.get("/big", [](Request&, Response& r) { r.write(std::string(64 << 20, 'z')); });
  ServerOptions options;
  options.headerTimeout = 300ms;
  options.idleTimeout = 400ms;
  Running server(router.handler(), options);

  // A header that trickles in, a byte every 50 ms, is answered 408 at the header time, while
  // the client still sends.
  {
    RawConn slow(server.port());
    auto started = std::chrono::steady_clock::now();
    std::atomic<bool> answered{false};
    std::thread trickle([&] {
      std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: abcdefghijklmnopqrstuvwxyz\r\n\r\n";
      for (char c : head) {
        if (answered || ::send(slow.fd(), &c, 1, MSG_NOSIGNAL) != 1) return;
        std::this_thread::sleep_for(50ms);
      }
    });
    EXPECT_TRUE(slow.waitFor("HTTP/1.1 408 Request Timeout"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    answered = true;
    trickle.join();
    EXPECT_TRUE(slow.waitClosed());
  }

  // A slow body whose pieces each come within the idle time is read, however long it takes.
  RawConn upload(server.port());
  upload.sendText("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n");
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(200ms);
    upload.sendText("u");
  }
  EXPECT_TRUE(upload.waitFor("\r\n\r\n5"));

  // A client that stops reading a long answer is dropped after the idle time.
  RawConn stalled(server.port());
  int small = 4096;
  setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  stalled.sendText("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(1500ms);  // nothing read meanwhile
  std::size_t got = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(stalled.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  EXPECT_LT(got, std::size_t{64} << 20);
}

// Holds every request until released, to keep connections busy.
struct Holder {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool released = false;
  void hold() {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait_for(lock, 30s, [&] { return released; });
  }
  bool waitEntered(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return entered >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

// The client address of the i-th connection: each holds as many as one address may.
std::string sourceOf(std::size_t i, const ServerOptions& options) {
  return "127.0.0." + std::to_string(1 + i / options.maxConnectionsPerAddress);
}

void expectConnectionCap(std::size_t cap, ServerOptions options) {
  Holder holder;
  Router router;
  router.get("/hold", [&](Request&, Response& r) {
    holder.hold();
    r.write("held");
  });
  router.get("/quick", [](Request&, Response& r) { r.write("quick"); });
  Running server(router.handler(), options);
  std::vector<std::unique_ptr<RawConn>> held;
  for (std::size_t i = 0; i < cap; ++i) {
    held.push_back(std::make_unique<RawConn>(server.port(), sourceOf(i, options).c_str()));
    held.back()->sendText("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(holder.waitEntered(static_cast<int>(cap)));
  // From an address that holds none yet: the total is what refuses it.
  RawConn extra(server.port(), sourceOf(cap, options).c_str());
  extra.sendText("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(extra.waitFor("HTTP/1.1 503 Service Unavailable"));
  EXPECT_TRUE(extra.waitClosed());
  holder.release();
  for (auto& c : held)
    EXPECT_TRUE(c->waitFor("held"));
  held.clear();
  // Room again once connections end.
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    RawConn again(server.port());
    again.sendText("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
    served = again.waitFor("quick");
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served);
}

TEST(Limits, ConnectionsBeyondTheCapAre503) {
  ServerOptions options;
  options.maxConnections = 4;
  expectConnectionCap(4, options);
}

TEST(Limits, TheShippedConnectionCapIs512) {
  EXPECT_EQ(ServerOptions{}.maxConnections, 512u);
  expectConnectionCap(512, ServerOptions{});
}

// 600 idle connections from one address: it keeps 64, the rest are refused, and another
// address is served every time meanwhile.
TEST(Limits, OneAddressHoldsAtMost64ConnectionsAndOthersAreServed) {
  Router router;
  router.get("/api/health", [](Request&, Response& r) { r.write("healthy"); });
  ServerOptions options;
  EXPECT_EQ(options.maxConnectionsPerAddress, 64u);
  options.headerTimeout = 60s;  // the held ones stay open however slow the machine is
  Running server(router.handler(), options);
  std::vector<std::unique_ptr<RawConn>> flood;
  for (int i = 0; i < 600; ++i)
    flood.push_back(std::make_unique<RawConn>(server.port(), "127.0.0.1"));
  // Accepted in the order they connected: the first 64 are held, each later one refused.
  for (std::size_t i = 64; i < flood.size(); ++i)
    ASSERT_TRUE(flood[i]->waitFor("HTTP/1.1 503 Service Unavailable")) << i;
  EXPECT_TRUE(flood.back()->waitClosed());
  for (int i = 0; i < 20; ++i) {
    RawConn other(server.port(), "127.0.0.2");
    other.sendText("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(other.waitFor("healthy")) << i;
  }
  // The 64 were held, not dropped: each is served now.
  for (int i = 0; i < 64; ++i) {
    flood[i]->sendText("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(flood[i]->waitFor("healthy")) << i;
  }
}

// Neither closed nor closing: an eviction shuts the socket before the new client is served.
bool stillOpen(RawConn& c) {
  char buf[256];
  ssize_t n;
  while ((n = ::recv(c.fd(), buf, sizeof buf, MSG_DONTWAIT)) > 0) {
  }
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// A server of a few slots for the eviction cases: a held request, an event stream and a
// quick answer.
class FullCap {
 public:
  explicit FullCap(std::size_t slots) {
    router_.get("/hold", [this](Request&, Response& r) {
      holder_.hold();
      r.write("held");
    });
    router_.get("/events", [](Request& q, Response& r) {
      auto stream = EventStream::open(r);
      if (!stream || !stream->comment("open")) return;
      q.ctx.waitUntil(base::Clock::now() + 30s);
    });
    router_.get("/quick", [](Request&, Response& r) { r.write("quick"); });
    router_.post("/sink", [](Request& q, Response& r) { r.write(std::to_string(q.body.size())); });
    ServerOptions options;
    options.maxConnections = slots;
    server_ = std::make_unique<Running>(router_.handler(), options);
  }
  ~FullCap() { holder_.release(); }

  std::unique_ptr<RawConn> busy() {
    auto c = open("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(holder_.waitEntered(++held_));
    return c;
  }
  std::unique_ptr<RawConn> stream() {
    auto c = open("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(c->waitFor(": open"));
    return c;
  }
  // A body that has begun to arrive: asked for (100-continue), so its reading has begun
  // before the next connection comes.
  std::unique_ptr<RawConn> body() {
    auto c = open(
        "POST /sink HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 100000\r\n\r\n");
    EXPECT_TRUE(c->waitFor("HTTP/1.1 100 Continue\r\n\r\n"));
    c->sendText("x");
    return c;
  }
  // Waiting for a request: one that has sent nothing yet, so that it is idle before the next
  // connection is accepted (the listener takes them in the order they came).
  std::unique_ptr<RawConn> idle() { return open(""); }
  // A client of another address than the ones holding the slots.
  bool newClientServed() {
    RawConn c(server_->port(), "127.0.0.9");
    c.sendText("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
    return c.waitFor("quick");
  }

 private:
  std::unique_ptr<RawConn> open(std::string_view request) {
    auto c = std::make_unique<RawConn>(server_->port(), "127.0.0.2");
    if (!request.empty()) c->sendText(request);
    return c;
  }
  Holder holder_;
  int held_ = 0;
  Router router_;
  std::unique_ptr<Running> server_;
};

// With every slot taken, the idle connection is closed for a new client before any stream.
TEST(Limits, ANewClientTakesTheSlotOfAnIdleConnection) {
  FullCap server(3);
  auto busy = server.busy();
  auto stream = server.stream();
  auto idle = server.idle();
  EXPECT_TRUE(server.newClientServed());
  EXPECT_TRUE(idle->waitClosed());
  EXPECT_TRUE(stillOpen(*stream));
}

// Without an idle one, the event stream is ended; requests in progress are never cut.
TEST(Limits, ANewClientTakesTheSlotOfAStreamButNeverOfABusyRequest) {
  {
    FullCap server(2);
    auto busy = server.busy();
    auto stream = server.stream();
    EXPECT_TRUE(server.newClientServed());
    EXPECT_TRUE(stream->waitClosed());
    EXPECT_TRUE(stillOpen(*busy));
  }
  FullCap server(1);
  auto busy = server.busy();
  EXPECT_FALSE(server.newClientServed());  // answered 503: the one slot is mid-request
  EXPECT_TRUE(stillOpen(*busy));
}

// A body still arriving gives its slot as an idle connection does, the one that has waited
// longest first, and before an event stream.
TEST(Limits, ANewClientTakesTheSlotOfTheLongestWaitingHeadOrBody) {
  for (bool body_first : {true, false}) {
    SCOPED_TRACE(body_first ? "body, then idle" : "idle, then body");
    FullCap server(4);
    auto busy = server.busy();
    auto stream = server.stream();
    std::unique_ptr<RawConn> body, idle;
    if (body_first) body = server.body();
    idle = server.idle();
    if (!body_first) body = server.body();
    EXPECT_TRUE(server.newClientServed());
    RawConn& older = body_first ? *body : *idle;
    RawConn& newer = body_first ? *idle : *body;
    EXPECT_TRUE(older.waitClosed());
    EXPECT_TRUE(stillOpen(newer));
  }
  FullCap server(3);
  auto busy = server.busy();
  auto stream = server.stream();
  auto body = server.body();
  EXPECT_TRUE(server.newClientServed());
  EXPECT_TRUE(body->waitClosed());
  EXPECT_TRUE(stillOpen(*stream));
  EXPECT_TRUE(stillOpen(*busy));
}

// Whether a new connection gets an answer.
bool served(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool answered = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    timeval tv{.tv_sec = 2, .tv_usec = 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string_view req = "GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[64];
    answered = ::recv(fd, buf, sizeof buf, 0) > 0;
  }
  ::close(fd);
  return answered;
}

TEST(Shutdown, AStalledStreamAndAHangingRequestEndWithinThreeSecondsInOrder) {
  std::atomic<bool> stream_open{false}, hanging{false};
  std::atomic<base::Clock::rep> stream_ended{0}, request_ended{0};
  Router router;
  router.get("/api/events", [&](Request& q, Response& r) {
    auto stream = EventStream::open(r);
    ASSERT_TRUE(stream);
    stream_open = true;
    const std::string data(64 << 10, 'e');
    // The client never reads: soon every write blocks.
    while (!q.ctx.done())
      if (!stream->event("stats_updated", data)) q.ctx.waitUntil(base::Clock::now() + 10ms);
    stream_ended = base::Clock::now().time_since_epoch().count();
  });
  router.get("/test-connection", [&](Request& q, Response& r) {
    hanging = true;
    q.ctx.waitUntil(base::Clock::now() + 30s);  // a connection test that hangs
    request_ended = base::Clock::now().time_since_epoch().count();
    r.write("late");
  });
  router.get("/ignores-cancel", [&](Request&, Response& r) {
    std::this_thread::sleep_for(4s);  // never looks at its context
    r.write("very late");
  });
  auto server = std::make_unique<Running>(router.handler());
  RawConn stream(server->port()), test(server->port()), stubborn(server->port());
  stream.sendText("GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n");
  test.sendText("GET /test-connection HTTP/1.1\r\nHost: x\r\n\r\n");
  stubborn.sendText("GET /ignores-cancel HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!stream_open || !hanging)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);  // the stream's writes are blocked by now

  auto started = base::Clock::now();
  auto stopped = std::async(std::launch::async, [&] { return server->stop(30s); });
  // The listener closes first: new connections go unserved while the requests still run.
  base::Clock::rep refused_at = 0;
  for (auto until = base::Clock::now() + 5s; refused_at == 0 && base::Clock::now() < until;) {
    if (!served(server->port()))
      refused_at = base::Clock::now().time_since_epoch().count();
    else
      std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(refused_at, 0);
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  auto took = base::Clock::now() - started;
  EXPECT_LT(took, 3s);
  EXPECT_NE(stream_ended.load(), 0);
  EXPECT_NE(request_ended.load(), 0);
  // Streams end before the requests in progress are given up on.
  EXPECT_LT(stream_ended.load(), request_ended.load());
  EXPECT_LT(refused_at, request_ended.load());
  EXPECT_TRUE(test.waitClosed());
  EXPECT_TRUE(stream.waitClosed());
}

}  // namespace
}  // namespace varnel::http
