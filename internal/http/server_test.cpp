/*
 * Exercises the HTTP server end to end over real loopback sockets, from keep-alive and size limits
 * to streams, shutdown, TLS and static files. Each server test registers handlers on a Router,
 * starts a server on it, then talks to the port it reports, either through a client that parses
 * replies or through a raw connection whose bytes are matched as text. Handlers run on the
 * server's connection threads, so what they share with the test body is atomic and declared before
 * the server, which makes it outlive them. Time bounds are upper limits chosen to separate the
 * expected path from the fallback one.
 */
#include "internal/http/server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "internal/base/embed.hpp"
#include "internal/http/filters.hpp"
#include "internal/http/server_testing.hpp"
#include "internal/http/sse.hpp"
#include "internal/http/static_files.hpp"

namespace varnel::http {
namespace {

using namespace testing;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

TEST(Server, KeepAliveHeadPanicAndLimits) {
  Router router;
  router.use(recoverer());
  router.get("/hello", [](Request& q, Response& r) {
    r.headers.set("Content-Type", "text/plain; charset=utf-8");
    r.write("hello " + q.remoteAddr.substr(0, 10) + " " + q.queryValue("x"));
  });
  router.post("/echo", [](Request& q, Response& r) { r.write(q.formValue("v")); });
  router.get("/boom", [](Request&, Response&) { throw std::runtime_error("kaboom"); });
  router.get("/go", [](Request& q, Response& r) { redirect(r, q.queryValue("to"), 303); });
  ServerOptions options;
  options.maxBodyBytes = 1000;
  Running server(router.handler(), options);

  Client client(server.port());
  auto a = client.send("GET", "/hello?x=1");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.raw.body(), "hello 127.0.0.1: 1");
  EXPECT_FALSE(a.header("Date").empty());
  auto head = client.send("HEAD", "/hello?x=1");  // same connection
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "18");
  EXPECT_EQ(
      client.send("POST", "/echo", {{"Content-Type", "application/x-www-form-urlencoded"}}, "v=a+b")
          .raw.body(),
      "a b");
  ::testing::internal::CaptureStderr();
  auto boom = client.send("GET", "/boom");
  // The capture ends as soon as the reply has been read, so the exception's text has to reach
  // stderr before the 500 goes out.
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.raw.body(), "");
  EXPECT_NE(err.find("kaboom"), std::string::npos);
  EXPECT_EQ(client.send("GET", "/hello").status, 200);  // still serving, same connection
  // Registering a GET route also allows HEAD, hence two methods for one registration.
  EXPECT_EQ(client.send("PUT", "/hello").header("Allow"), "GET, HEAD");
  EXPECT_EQ(client.send("GET", "/nope").raw.body(), "404 page not found\n");
  // The query decodes to a CR and an LF inside the redirect target. Each becomes one space in
  // Location, so the rest stays part of that value and no Set-Cookie header appears.
  auto go = client.send("GET", "/go?to=/x%0D%0ASet-Cookie:+evil=1");
  EXPECT_EQ(go.header("Location"), "/x  Set-Cookie: evil=1");
  EXPECT_EQ(go.header("Set-Cookie"), "");

  Client big(server.port());
  // 2000 bytes against the limit of 1000 set above.
  EXPECT_EQ(big.send("POST", "/echo", {}, std::string(2000, 'x')).status, 413);

  RawConn bad(server.port());
  bad.sendText("GARBAGE\r\n\r\n");
  EXPECT_TRUE(bad.waitFor("400 Bad Request"));
}

TEST(Server, EventStreamWireFormAndShutdownEndsOpenStreams) {
  std::atomic<int> ended{0};
  Router router;
  router.get("/api/events", [&](Request& q, Response& r) {
    auto stream = EventStream::open(r);
    // A failed ASSERT returns from the enclosing function, here the handler, so it ends this
    // request and not the test body.
    ASSERT_TRUE(stream);
    (void)stream->comment("connected");
    (void)stream->event("job_started", R"({"data":{"job_id":"1"},"type":"job_started"})");
    // Each wait lasts at most a second, and the context is checked again after it; the handler has
    // no other way out, so the stream stays open until it is cancelled.
    while (!q.ctx.done())
      q.ctx.waitUntil(base::Clock::now() + 1s);
    ended++;
  });
  router.get("/quick", [](Request&, Response& r) { r.write("quick"); });
  Running server(router.handler());

  RawConn one(server.port()), two(server.port());
  for (RawConn* c : {&one, &two}) {
    c->sendText("GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n");
    // The event is the last thing the handler writes, so once it has arrived the headers and the
    // comment checked below are in the text too.
    ASSERT_TRUE(c->waitFor("data: {\"data\":{\"job_id\":\"1\"},\"type\":\"job_started\"}\n\n"));
  }
  EXPECT_NE(one.text().find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(one.text().find("Cache-Control: no-cache\r\n"), std::string::npos);
  EXPECT_NE(one.text().find("X-Accel-Buffering: no\r\n"), std::string::npos);
  EXPECT_NE(one.text().find(": connected\n\n"), std::string::npos);
  EXPECT_NE(one.text().find("event: job_started\ndata: "), std::string::npos);

  // Held streams never starve other requests.
  Client other(server.port());
  EXPECT_EQ(other.send("GET", "/quick").raw.body(), "quick");

  auto started = std::chrono::steady_clock::now();
  auto st = server.stop();
  EXPECT_TRUE(st) << st.error().message();
  // With default options shutdown allows one second of grace and one more after cancelling
  // everything. Streams are cancelled before the grace begins, so they must end well before those
  // two seconds are used up.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // A connection is forgotten after its serving function returns, and shutdown waits for that, so
  // the count is final here.
  EXPECT_EQ(ended.load(), 2);
  EXPECT_TRUE(one.waitClosed());
  EXPECT_TRUE(two.waitClosed());
  // Closed is how serve() reports an ordinary shutdown, not a failure.
  EXPECT_TRUE(server.result().error().is(base::ErrorKind::Closed));
  EXPECT_EQ(server.result().error().message(), "http: Server closed");
}

TEST(Server, ShutdownWaitsForRequestsInProgress) {
  std::atomic<bool> entered{false}, finished{false};
  Router router;
  // 300 ms fits within the default one-second grace, so the request ends by itself before shutdown
  // starts cancelling contexts.
  router.get("/slow", [&](Request&, Response& r) {
    entered = true;
    std::this_thread::sleep_for(300ms);
    finished = true;
    r.write("done");
  });
  Running server(router.handler());
  // This connection is waiting for a next request, so shutdown closes it at once instead of
  // spending the grace on it.
  Client idle(server.port());
  EXPECT_EQ(idle.send("GET", "/nope").status, 404);  // now an idle kept-alive connection
  std::thread slow([&] {
    Client c(server.port());
    EXPECT_EQ(c.send("GET", "/slow").raw.body(), "done");
  });
  // Stop once the request is in its handler, however long a busy machine took to send it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!entered && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(entered);
  EXPECT_TRUE(server.stop());
  // Checked before the join, so it holds because stop() waited for the handler, not because the
  // client thread did.
  EXPECT_TRUE(finished);
  slow.join();
}

TEST(Server, ClientHangUpCancelsRequestContext) {
  std::atomic<bool> entered{false}, cancelled{false};
  Router router;
  router.get("/wait", [&](Request& q, Response&) {
    entered = true;
    // The handler neither reads nor writes while it waits, so the hang-up has to be noticed
    // elsewhere and arrive through the context.
    cancelled = q.ctx.waitUntil(base::Clock::now() + 5s);
  });
  Running server(router.handler());
  RawConn conn(server.port());
  conn.sendText("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!entered)
    std::this_thread::sleep_for(5ms);
  auto hung_up = std::chrono::steady_clock::now();
  conn.close();
  // Giving up after 3 s, short of the handler's own 5 s wait, means a wait that merely ran out
  // cannot pass for a cancellation.
  while (!cancelled && std::chrono::steady_clock::now() - hung_up < 3s)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(cancelled);
}

TEST(Server, HeaderLimitAndIdleTimeout) {
  Router router;
  router.get("/", [](Request&, Response& r) { r.write("ok"); });
  ServerOptions options;
  options.maxHeaderBytes = 1000;
  // Short enough to observe; the 2 s bound below is far under the default of 60 s, so it tells the
  // two apart.
  options.idleTimeout = 200ms;
  Running server(router.handler(), options);

  RawConn big(server.port());
  big.sendText("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n");
  EXPECT_TRUE(big.waitFor("HTTP/1.1 431 "));

  RawConn idle(server.port());
  idle.sendText("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.waitFor("\r\n\r\nok"));
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.waitClosed());  // no second request within the idle time
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(Server, PeerAddressForm) {
  EXPECT_EQ(formatPeer("127.0.0.1", 5000), "127.0.0.1:5000");
  // A dual-stack listener sees IPv4 clients in this mapped form; they are written as plain IPv4,
  // without brackets.
  EXPECT_EQ(formatPeer("::ffff:192.168.1.9", 80), "192.168.1.9:80");
  EXPECT_EQ(formatPeer("::1", 443), "[::1]:443");
  EXPECT_EQ(formatPeer("fe80::1", 1), "[fe80::1]:1");
}

TEST(Server, BindErrorKeepsErrno) {
  Router router;
  Running first(router.handler());
  ServerOptions options;
  // The first server's actual port, since 0 would let the second one pick a free port and succeed.
  options.port = first.port();
  Server second(options, router.handler());
  auto st = second.listen();
  ASSERT_FALSE(st);
  // Both sockets set SO_REUSEADDR, yet the bind still fails because the first one is listening.
  EXPECT_TRUE(st.error().is(base::ErrorKind::AddrInUse));
  EXPECT_EQ(st.error().sysErrno(), EADDRINUSE);
  EXPECT_EQ(st.error().message(),
            "listen tcp 127.0.0.1:" + std::to_string(first.port()) + ": address already in use");
}

TEST(Server, TlsFromFiles) {
  // The process id keeps test processes running at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("vn-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  writeTestCertificate(cert, key);

  Router router;
  router.get("/", [](Request& q, Response& r) { r.write(q.tls ? "tls" : "plain"); });
  ServerOptions options;
  options.tls = true;
  options.certFile = cert;
  options.keyFile = key;
  Running server(router.handler(), options);

  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  // Without verification the handshake does not depend on which authorities this machine trusts.
  ctx.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<tcp::socket> stream(ioc, ctx);
  // The TCP connection must exist before the handshake, and the handshake must finish before HTTP
  // is written to the stream.
  stream.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), server.port()));
  stream.handshake(asio::ssl::stream_base::client);
  bhttp::request<bhttp::empty_body> req(bhttp::verb::get, "/", 11);
  req.set(bhttp::field::host, "127.0.0.1");
  bhttp::write(stream, req);
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(stream, buffer, res);
  EXPECT_EQ(res.body(), "tls");

  ServerOptions missing = options;
  // The certificate stays valid, so loading gets past it and fails on the key. TLS files are
  // loaded before the address is bound, so no port is involved.
  missing.keyFile = (dir / "absent.pem").string();
  Server bad(missing, router.handler());
  auto st = bad.listen();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "loading TLS key: open " + missing.keyFile + ": no such file or directory");
  std::filesystem::remove_all(dir);
}

TEST(Server, StaticFiles) {
  static const base::embed::Entry entries[] = {
      {"css/site.css", "body{}"},
      {"js/htmx.min.js", "0123456789"},
      {"logo-dark.png", "\x89PNG"},
  };
  // The count is given by hand and must follow the table above.
  static const base::embed::Tree tree(entries, 3);
  // This time is Tue, 14 Nov 2023 22:13:20 GMT, the value expected in Last-Modified and used in
  // the If-Modified-Since cases.
  FileServer files(tree, std::chrono::system_clock::from_time_t(1700000000));
  Router router;
  router.get("/static/*", files.handler());
  Running server(router.handler());
  Client c(server.port());

  auto js = c.send("GET", "/static/js/htmx.min.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js.header("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(js.raw.body(), "0123456789");
  EXPECT_EQ(c.send("GET", "/static/logo-dark.png").header("Content-Type"), "image/png");
  EXPECT_EQ(c.send("GET", "/static/css/site.css").header("Content-Type"),
            "text/css; charset=utf-8");
  // Taken from the reply, so the test does not depend on how the tag is computed.
  std::string etag = js.header("ETag");

  // In the ten-byte file each digit equals its offset, so a body shows which bytes were sent.
  // Ranges include both ends: 2-4 gives "234", -2 the last two bytes, and 5-100 is cut to 5-9. A
  // start of 10 lies past the last byte and gets 416, while two ranges at once get the whole file.
  // A date one second before the file's own counts as modified since.
  struct Case {
    std::string header, value;
    int status;
    std::string body, content_range;
  } cases[] = {
      {"Range", "bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"Range", "bytes=7-", 206, "789", "bytes 7-9/10"},
      {"Range", "bytes=-2", 206, "89", "bytes 8-9/10"},
      {"Range", "bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"Range", "bytes=10-", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"Range", "bytes=0-1,4-5", 200, "0123456789", ""},
      {"If-None-Match", etag, 304, "", ""},
      {"If-None-Match", "\"other\"", 200, "0123456789", ""},
      {"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT", 304, "", ""},
      {"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT", 200, "0123456789", ""},
  };
  for (const auto& k : cases) {
    auto r = c.send("GET", "/static/js/htmx.min.js", {{k.header, k.value}});
    EXPECT_EQ(r.status, k.status) << k.header << ": " << k.value;
    EXPECT_EQ(r.raw.body(), k.body) << k.header << ": " << k.value;
    // An absent header reads as an empty string, which is what the cases without a range expect.
    EXPECT_EQ(r.header("Content-Range"), k.content_range) << k.header << ": " << k.value;
  }
  // The path with ".." would resolve to the logo served above, but it is answered 404 like
  // directories and unknown names.
  for (std::string path :
       {"/static/js/", "/static/js/../logo-dark.png", "/static/nothing.js", "/static/"})
    EXPECT_EQ(c.send("GET", path).status, 404) << path;
}

}  // namespace
}  // namespace varnel::http
