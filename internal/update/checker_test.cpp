/*
 * Drives the checker against real loopback servers, so the HTTP client, the manifest decoder and
 * the status are exercised together. A fixed clock makes LastCheck predictable, and a sleeper
 * under the test's control turns the 30-second and 24-hour waits into steps that the test
 * releases. Hit counts on the publisher show whether a request really arrived, which tells a
 * refused or skipped check from one that merely reported nothing. The tests also cover stopping,
 * time limits, the size cap and certificate trust.
 */
#include "internal/update/checker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>

#include "internal/http/router.hpp"
#include "internal/http/server.hpp"
#include "internal/log/log.hpp"
#include "internal/testing/stand_in_http.hpp"
#include "internal/testing/test_certificate.hpp"

namespace varnel::update {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using varnel::testing::writeTestCertificate;

// A publisher on loopback: /version.json answers what the test sets; /slow answers late.
class Publisher {
 public:
  // Port 0 lets the system pick a free port, so listen must succeed before url() can name it.
  // Listening before the thread starts also means that a client can connect as soon as the
  // constructor returns.
  explicit Publisher(http::ServerOptions options = {}) {
    router_.get("/version.json", [this](http::Request&, http::Response& r) {
      // Counted outside mu_ and atomic, because the test thread reads it through hits() without
      // the lock.
      ++hits_;
      std::lock_guard lock(mu_);
      r.status = status_;
      r.headers.set("Content-Type", contentType_);
      r.write(body_);
    });
    router_.get("/slow", [](http::Request&, http::Response& r) {
      // Longer than both the 300 ms client limit and the 1200 ms bound in the time-out test, so an
      // answer cannot arrive in time to hide a missing limit.
      std::this_thread::sleep_for(1500ms);
      r.write("{}");
    });
    router_.get("/moved", [this](http::Request&, http::Response& r) {
      std::lock_guard lock(mu_);
      r.status = 302;
      r.headers.set("Location", location_);
    });
    options.host = "127.0.0.1";
    options.port = 0;
    server_ = std::make_unique<http::Server>(options, router_.handler());
    auto st = server_->listen();
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    thread_ = std::thread([this] { (void)server_->serve(); });
    scheme_ = options.tls ? "https" : "http";
  }
  // The shutdown has to come before the join, since serve() occupies the thread until the server
  // is told to end. The context limits the shutdown to 5 seconds.
  ~Publisher() {
    auto [ctx, cancel] = base::withTimeout(base::Context::background(), 5s);
    (void)server_->shutdown(ctx);
    thread_.join();
  }
  void answer(int status, std::string body, std::string contentType = "application/json") {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    contentType_ = std::move(contentType);
  }
  void redirectTo(std::string location) {
    std::lock_guard lock(mu_);
    location_ = std::move(location);
  }
  std::string url(std::string_view path = "/version.json") const {
    return scheme_ + "://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
  }
  int hits() const { return hits_; }

 private:
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  std::string scheme_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = "{}";
  std::string contentType_ = "application/json";
  std::string location_ = "/version.json";
  std::atomic<int> hits_ = 0;
};

const base::SysTime kNow = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + 16h;

// Leaves the other options at their defaults, so a test changes just the ones it is about.
CheckerOptions fixedClock() {
  CheckerOptions o;
  o.now = [] { return kNow; };
  return o;
}

class CheckerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { log::setLevel(log::Level::Disabled); }
};

TEST_F(CheckerTest, ChecksAndKeepsTheLastGoodManifest) {
  Publisher pub;
  Checker c("1.2.0", pub.url(), fixedClock());
  // The current version is known from construction, while LastCheck stays unset until a check has
  // been recorded.
  CheckStatus before = c.GetStatus();
  EXPECT_EQ(before.Current, "1.2.0");
  EXPECT_FALSE(before.LastCheck);

  pub.answer(200, R"({"version":"v1.3.0","release_date":"2026-12-01",
                      "download_url":"https://example.org/v1.3.0","changelog":"Faster","x":1})");
  CheckStatus s = c.Check();
  EXPECT_TRUE(s.Available);
  EXPECT_EQ(s.Latest, "v1.3.0");
  EXPECT_EQ(s.ReleaseDate, "2026-12-01");
  EXPECT_EQ(s.DownloadURL, "https://example.org/v1.3.0");
  EXPECT_EQ(s.Changelog, "Faster");
  EXPECT_EQ(s.LastCheck, kNow);
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(c.GetStatus().json(), s.json());

  // The cases run in sequence on the same checker, after the good 1.3.0 manifest. Every one must
  // withdraw Available yet leave Latest and DownloadURL as that manifest set them, including the
  // 500 whose body would decode.
  struct Case {
    int status;
    std::string body, contentType, error;
  } failures[] = {
      {404, "not here", "text/plain", "Server returned 404"},
      {500, "{}", "application/json", "Server returned 500"},
      {200, "<html><body>Hi</body></html>", "text/html", "Invalid response: "},
      {200, R"({"version":3})", "application/json", "Invalid response: "},
      {200, "[1]", "application/json", "Invalid response: "},
  };
  for (const auto& f : failures) {
    pub.answer(f.status, f.body, f.contentType);
    s = c.Check();
    EXPECT_THAT(s.Error, StartsWith(f.error)) << f.body;
    EXPECT_FALSE(s.Available) << f.body;
    EXPECT_EQ(s.Latest, "v1.3.0") << f.body;
    EXPECT_EQ(s.DownloadURL, "https://example.org/v1.3.0") << f.body;
  }

  // A successful answer replaces the release fields instead of merging them: with no version in
  // it, Latest goes from "v1.3.0" to empty and no error is set.
  pub.answer(200, R"({"release_date":"2027-01-01"})");
  s = c.Check();
  EXPECT_FALSE(s.Available);
  EXPECT_EQ(s.Latest, "");
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.ReleaseDate, "2027-01-01");

  // The suffix is cut at the "-", so this compares 1.2.0 with 1.2.0, and equal is not newer.
  pub.answer(200, R"({"version":"1.2.0-beta"})");
  EXPECT_FALSE(c.Check().Available);
}

TEST_F(CheckerTest, FollowsARedirect) {
  Publisher pub;
  pub.answer(200, R"({"version":"2.0.0"})");
  // /moved answers 302 with the default relative location /version.json, so the version can come
  // only from the second request.
  Checker c("1.9.9", pub.url("/moved"), fixedClock());
  EXPECT_TRUE(c.Check().Available);
}

TEST_F(CheckerTest, TransportFailures) {
  int closedPort = 0;
  {
    // The publisher is destroyed at the end of this block, which leaves a port number that was
    // just valid and now has no listener.
    Publisher gone;
    closedPort = std::stoi(gone.url().substr(std::string("http://127.0.0.1:").size()));
  }
  Checker refused("1.2.0", "http://127.0.0.1:" + std::to_string(closedPort) + "/version.json",
                  fixedClock());
  CheckStatus s = refused.Check();
  EXPECT_THAT(s.Error, StartsWith("Failed to check: "));
  EXPECT_FALSE(s.Available);
  EXPECT_EQ(s.LastCheck, kNow);

  Publisher pub;
  CheckerOptions quick = fixedClock();
  quick.timeout = 300ms;
  Checker slow("1.2.0", pub.url("/slow"), quick);
  auto start = std::chrono::steady_clock::now();
  s = slow.Check();
  // The bound lies between the 300 ms limit and the 1500 ms answer, so passing shows that the
  // client gave up and did not wait for the server.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
  EXPECT_THAT(s.Error, StartsWith("Failed to check: "));
  EXPECT_THAT(s.Error, HasSubstr("timed out"));
}

// A manifest larger than the cap (here one without end) fails the check with "answer too
// large" at the cap: the checker stops reading there instead of keeping it all.
TEST_F(CheckerTest, AManifestLargerThanTheCapFailsAtTheCap) {
  // The cap is 1 MiB and the server offers 64 MiB in 16 KiB pieces of an unfinished JSON string.
  constexpr std::size_t kCap = 1 << 20, kOffered = 64 << 20;
  varnel::testing::StandInHttp server([&](const std::string&, int) {
    return varnel::testing::StandInHttp::Answer{
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", R"({"changelog":")",
        std::string(16 << 10, 'x'), kOffered};
  });
  CheckerOptions o = fixedClock();
  o.maxAnswer = kCap;
  CheckStatus s = Checker("1.2.0", server.url() + "/version.json", o).Check();
  EXPECT_EQ(s.Error, "Failed to check: answer too large");
  // The 8 MiB of slack allows for bytes sent but not yet read by the client. The limit of 9 MiB is
  // still far below the 64 MiB offered, so reading to the end would fail here.
  EXPECT_LT(server.repeatedBytesSent(), kCap + (8 << 20));
}

TEST_F(CheckerTest, HttpsTrustsTheBundleInSslCertFile) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("vn-update-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  writeTestCertificate(cert, key);
  http::ServerOptions tls;
  tls.tls = true;
  tls.certFile = cert;
  tls.keyFile = key;
  Publisher pub(tls);
  pub.answer(200, R"({"version":"1.3.0"})");
  Checker c("1.2.0", pub.url(), fixedClock());

  const char* old = std::getenv("SSL_CERT_FILE");
  // The text is copied because later setenv calls may invalidate the pointer from getenv. The
  // pointer itself still tells an unset variable from an empty one when the value is restored.
  std::string saved = old ? old : "";
  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  CheckStatus trusted = c.Check();
  // A redirect from HTTPS to plain HTTP is not followed.
  Publisher plain;
  plain.answer(200, R"({"version":"9.0.0"})");
  pub.redirectTo(plain.url());
  CheckStatus downgraded = Checker("1.2.0", pub.url("/moved"), fixedClock()).Check();
  ::setenv("SSL_CERT_FILE", "/dev/null", 1);
  // The same checker and server as in the first check, now with an empty bundle, so the
  // certificate is the reason for the different outcome.
  CheckStatus untrusted = c.Check();
  if (old)
    ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  else
    ::unsetenv("SSL_CERT_FILE");
  std::filesystem::remove_all(dir);

  EXPECT_EQ(trusted.Error, "");
  EXPECT_TRUE(trusted.Available);
  EXPECT_THAT(untrusted.Error, StartsWith("Failed to check: "));
  // The trusted check accounts for the one hit: /moved does not count hits, and the untrusted
  // attempt fails before a request is sent.
  EXPECT_EQ(pub.hits(), 1);
  EXPECT_THAT(downgraded.Error, StartsWith("Failed to check: "));
  EXPECT_EQ(plain.hits(), 0);
}

// Hands each wait to the test, which lets it pass; a stop ends it early.
class StepSleeper {
 public:
  Sleeper sleeper() {
    return [this](std::stop_token stop, std::chrono::nanoseconds d) {
      std::unique_lock lock(mu_);
      waits_.push_back(d);
      cv_.notify_all();
      bool passed = cv_.wait(lock, stop, [&] { return released_ > 0; });
      if (passed) --released_;
      // A stop wins even when a permit was taken, which keeps the Sleeper rule that false means
      // stopped.
      return passed && !stop.stop_requested();
    };
  }
  // Waits until the task has asked for its n-th wait; the length it asked for.
  std::chrono::nanoseconds awaitWait(std::size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 5s, [&] { return waits_.size() >= n; })) << "wait " << n;
    // After a time-out the result is -1 ns, which matches no expected wait, so the caller's
    // comparison fails too and nothing is read past the end.
    return waits_.size() >= n ? waits_[n - 1] : std::chrono::nanoseconds{-1};
  }
  void pass() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return waits_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::chrono::nanoseconds> waits_;
  int released_ = 0;
};

TEST_F(CheckerTest, BackgroundTaskWaits30SecondsThenEveryDay) {
  Publisher pub;
  pub.answer(200, R"({"version":"1.3.0"})");
  // Declared before the checker so that it is destroyed after it: the background task uses the
  // sleeper until the checker's destructor has joined it.
  StepSleeper steps;
  CheckerOptions o = fixedClock();
  o.sleep = steps.sleeper();
  Checker c("1.2.0", pub.url(), o);
  c.Start();
  c.Start();  // no second task

  EXPECT_EQ(steps.awaitWait(1), 30s);
  EXPECT_EQ(pub.hits(), 0);
  steps.pass();
  // The loop asks for its second wait only after Check has returned, so reaching it means that the
  // first result is recorded and the hit count is settled. A second task would have shown up here
  // as another 30-second wait.
  EXPECT_EQ(steps.awaitWait(2), 24h);
  EXPECT_EQ(pub.hits(), 1);
  EXPECT_TRUE(c.GetStatus().Available);
  steps.pass();
  EXPECT_EQ(steps.awaitWait(3), 24h);
  EXPECT_EQ(pub.hits(), 2);

  c.Stop();
  c.Stop();
  // Gives the task time to react to the stop, so that a wrongly continued loop would show as a
  // fourth wait or a third hit.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(steps.count(), 3u);
  EXPECT_EQ(pub.hits(), 2);
  // A check by request still works after the task has ended.
  c.Check();
  EXPECT_EQ(pub.hits(), 3);
}

TEST_F(CheckerTest, StoppedWithinTheFirstWaitNeverChecks) {
  Publisher pub;
  StepSleeper steps;
  CheckerOptions o = fixedClock();
  o.sleep = steps.sleeper();
  {
    // The inner scope joins the task before the counts are read, so nothing can still change them.
    Checker c("1.2.0", pub.url(), o);
    c.Start();
    steps.awaitWait(1);
    c.Stop();
    c.Start();  // the stop signal stays closed: nothing runs again
  }
  EXPECT_EQ(steps.count(), 1u);
  EXPECT_EQ(pub.hits(), 0);
}

TEST_F(CheckerTest, TheRealSleeperEndsAtStop) {
  Publisher pub;
  // Uses the default options and thus the real wait of 30 seconds; the 2-second bound can hold
  // only if Stop interrupts it.
  auto c = NewChecker("1.2.0", pub.url());
  c->Start();
  auto start = std::chrono::steady_clock::now();
  c->Stop();
  c.reset();  // joins the task, which must leave its 30-second wait at once
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(pub.hits(), 0);
}

}  // namespace
}  // namespace varnel::update
