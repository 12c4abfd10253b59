#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "internal/auth/hash_gate.hpp"

#include "internal/server/middleware/ratelimit.hpp"
#include "internal/server/server_testing.hpp"

namespace varnel::server {
namespace {

using testing::Client;
using testing::TestServer;

std::int64_t rowCount(const TestServer& ts, const std::string& sql) {
  std::int64_t n = -1;
  (void)ts.db()->queryOne(base::Context::background(), sql, {},
                          [&](const database::Row& row) -> base::Status {
                            n = row.getInt(0);
                            return {};
                          });
  return n;
}

// The value of the hidden csrf_token field of a rendered form.
std::string hiddenToken(const std::string& html) {
  const std::string marker = "name=\"csrf_token\" value=\"";
  auto at = html.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  return html.substr(at, html.find('"', at) - at);
}

TEST(Setup, FirstVisitFormWorksAndRefusalsKeepTheName) {
  TestServer ts;
  Client c = ts.client();
  auto form = c.get("/setup");
  ASSERT_EQ(form.status, 200);
  EXPECT_NE(form.body.find("Create your admin account to get started"), std::string::npos);
  EXPECT_EQ(form.body.find("class=\"navbar\""), std::string::npos);
  std::string token = hiddenToken(form.body);
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token, c.cookie("varnel_csrf"));
  EXPECT_EQ(form.setCookie("varnel_csrf").find("Secure"), std::string::npos);

  struct Case {
    std::string user, pass, confirm, message;
  } cases[] = {
      {"  ", "Secret123", "Secret123", "Username and password are required."},
      {"boss", "", "", "Username and password are required."},
      {"boss", "Secret123", "Secret124", "Passwords do not match."},
      {"boss", "secret123", "secret123",
       "weak password: password must contain at least one uppercase letter"},
      {"boss", "Sec1", "Sec1", "weak password: password must be at least 8 characters"},
  };
  for (const auto& k : cases) {
    auto r = c.postForm(
        "/setup", {{"username", k.user}, {"password", k.pass}, {"confirm_password", k.confirm}});
    EXPECT_EQ(r.status, 422) << k.message;
    EXPECT_NE(r.body.find(k.message), std::string::npos) << k.message;
    if (k.user == "boss") {
      EXPECT_NE(r.body.find("value=\"boss\""), std::string::npos);
    }
    if (!k.pass.empty()) {
      EXPECT_EQ(r.body.find(k.pass), std::string::npos) << "password echoed";
    }
  }
  EXPECT_EQ(rowCount(ts, "SELECT COUNT(*) FROM users"), 0);

  auto ok = c.postForm(
      "/setup",
      {{"username", " boss "}, {"password", "Secret123"}, {"confirm_password", "Secret123"}});
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.header("Location"), "/login");
  EXPECT_EQ(ok.setCookie("varnel_session"), "");

  // Once an administrator exists the setup page only points at the login page.
  EXPECT_EQ(c.get("/setup").header("Location"), "/login");
  auto again = c.postForm(
      "/setup",
      {{"username", "other"}, {"password", "Secret123"}, {"confirm_password", "Secret123"}});
  EXPECT_EQ(again.status, 303);
  EXPECT_EQ(again.header("Location"), "/login");
  EXPECT_EQ(rowCount(ts, "SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(rowCount(ts, "SELECT COUNT(*) FROM users WHERE username = 'boss'"), 1);
}

TEST(Setup, AnUnreadableAccountTableRefusesToGoOn) {
  TestServer ts;
  Client c = ts.client();
  c.get("/login");
  ASSERT_TRUE(ts.db()->exec(base::Context::background(), "ALTER TABLE users RENAME TO gone"));
  for (const char* path : {"/setup", "/login"}) {
    auto r = c.get(path);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.body, "Internal server error\n") << path;
  }
  auto post = c.postForm(
      "/setup",
      {{"username", "boss"}, {"password", "Secret123"}, {"confirm_password", "Secret123"}});
  EXPECT_EQ(post.status, 303);
  EXPECT_EQ(post.header("Location"), "/login");
}

TEST(Login, FailuresShareOneMessageAndSuccessSetsTheSession) {
  TestServer ts;
  ts.createAdmin();
  Client c = ts.client();
  auto form = c.get("/login");
  ASSERT_EQ(form.status, 200);
  EXPECT_EQ(hiddenToken(form.body), c.cookie("varnel_csrf"));

  for (auto [user, pass] : {std::pair{"admin", "Wrong1234"}, std::pair{"nobody", "Secret123"},
                            std::pair{"Admin", "Secret123"}}) {
    auto r = c.postForm("/login", {{"username", user}, {"password", pass}});
    EXPECT_EQ(r.status, 401) << user;
    EXPECT_NE(r.body.find("Invalid username or password."), std::string::npos) << user;
    EXPECT_EQ(r.setCookie("varnel_session"), "");
  }

  auto ok = c.postForm("/login", {{"username", "  admin\t"}, {"password", "Secret123"}});
  ASSERT_EQ(ok.status, 303);
  EXPECT_EQ(ok.header("Location"), "/dashboard");
  std::string cookie = ok.setCookie("varnel_session");
  for (const char* part : {"Path=/", "HttpOnly", "SameSite=Lax", "Max-Age=86400"})
    EXPECT_NE(cookie.find(part), std::string::npos) << part << " in " << cookie;
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
  // The token lives only in the cookie; the row holds its digest.
  std::string token = c.cookie("varnel_session");
  EXPECT_EQ(rowCount(ts, "SELECT COUNT(*) FROM sessions WHERE id = '" + token + "'"), 0);
  EXPECT_EQ(rowCount(ts, "SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_EQ(c.get("/audit").status, 200);
  // A signed-in browser still gets the form.
  EXPECT_EQ(c.get("/login").status, 200);

  EXPECT_EQ(rowCount(ts, "SELECT COUNT(*) FROM audit_log WHERE action = 'auth.failed'"), 3);
  EXPECT_EQ(rowCount(ts,
                     "SELECT COUNT(*) FROM audit_log WHERE action = 'auth.login' AND detail "
                     "LIKE 'Login from 127.0.0.1:%'"),
            1);
}

// With every turn of the password checks taken for the whole wait, a sign-in is told to
// come back, not made to wait on; a turn freed lets the next one in.
TEST(Login, ASignInWithoutATurnForItsPasswordCheckAnswers503WithRetryAfter) {
  TestServer ts;
  ts.createAdmin();
  auto& gate = ts.server().authService().hashGate();
  gate.setWait(std::chrono::milliseconds(50));
  std::vector<auth::HashGate::Turn> held;
  for (std::size_t i = 0; i < gate.slots(); ++i) {
    auto turn = gate.enter(base::Context::background());
    ASSERT_TRUE(turn);
    held.push_back(std::move(*turn));
  }
  Client c = ts.client();
  c.get("/login");
  auto busy = c.postForm("/login", {{"username", "admin"}, {"password", "Secret123"}});
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.header("Retry-After"), "10");
  EXPECT_NE(busy.body.find("Too many sign-ins at once. Please try again shortly."),
            std::string::npos);
  EXPECT_EQ(busy.setCookie("varnel_session"), "");
  held.pop_back();
  EXPECT_EQ(c.postForm("/login", {{"username", "admin"}, {"password", "Secret123"}}).status, 303);
}

// The process's peak resident memory since the last reset, in bytes.
std::int64_t peakResident() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  return -1;
}

// 50 wrong-password posts at once from ten addresses, each under its rate limit: the 64 MiB
// password checks run at most one per core, so the process grows by at most one check per
// core and some room, and each post is answered 401 or 503 with Retry-After.
TEST(Login, FiftySignInsAtOnceTakeAtMostOnePasswordCheckPerCoreOfMemory) {
  TestServer ts;
  ts.createAdmin();
  const std::size_t cores = ts.server().authService().hashGate().slots();
  std::vector<Client> clients;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(ts.client("127.0.0." + std::to_string(2 + i)));
    clients.back().get("/login");
  }
  // The peak starts again from here; what the burst adds is measured, as this test process
  // (sanitizer shadow and quarantine, the server's other parts) weighs more than the server.
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::int64_t before = peakResident();
  std::vector<testing::Reply> replies(50);
  std::vector<std::thread> posts;
  std::atomic<bool> go{false};
  for (std::size_t i = 0; i < replies.size(); ++i) {
    posts.emplace_back([&, i, c = clients[i % clients.size()]]() mutable {
      while (!go)
        std::this_thread::yield();
      replies[i] = c.postForm("/login", {{"username", "admin"}, {"password", "Wrong1234"}});
    });
  }
  go = true;
  for (auto& t : posts)
    t.join();
  for (const auto& r : replies) {
    EXPECT_TRUE(r.status == 401 || (r.status == 503 && !r.header("Retry-After").empty()))
        << r.status;
  }
  const std::int64_t bound = static_cast<std::int64_t>(cores * (64 << 20) + (200 << 20));
  EXPECT_LT(peakResident() - before, bound) << "cores " << cores << ", from " << before;
}

TEST(Logout, EndsTheSessionAndAnExpiredOneWritesNoAuditRow) {
  TestServer ts;
  Client c = ts.signedIn();
  auto out = c.postForm("/logout", {});
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.header("Location"), "/login");
  EXPECT_NE(out.setCookie("varnel_session").find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(rowCount(ts, "SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(c.get("/audit").header("Location"), "/login");
  EXPECT_EQ(rowCount(ts, "SELECT COUNT(*) FROM audit_log WHERE action = 'auth.logout'"), 1);

  // An expired session is turned away by the session check, cookie cleared, no audit row.
  Client old = ts.signedIn();
  ASSERT_TRUE(ts.db()->exec(base::Context::background(),
                            "UPDATE sessions SET expires_at = '2020-01-01T00:00:00Z'"));
  auto r = old.postForm("/logout", {});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("Location"), "/login");
  EXPECT_NE(r.setCookie("varnel_session").find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(rowCount(ts, "SELECT COUNT(*) FROM audit_log WHERE action = 'auth.logout'"), 1);
}

TEST(RateLimit, SixthSignInPostInAMinuteGetsThe429Page) {
  // Each post hashes a password, so on a busy machine the posts can span a minute boundary:
  // this server's limiter clock stands still (a test build's seam), at 10:00:30.
  ASSERT_EQ(setenv(middleware::kRateClockVariable, "1767261630", 1), 0);
  TestServer ts([](config::Config& cfg) { cfg.Security.RateLimitPerMin = 5; });
  ASSERT_EQ(unsetenv(middleware::kRateClockVariable), 0);
  ts.createAdmin();  // one post from 127.0.0.1
  Client c = ts.client("127.0.0.3");
  c.get("/login");
  for (int i = 0; i < 5; ++i) {
    auto r = c.request(
        "POST", "/login",
        testing::urlencode(
            {{"username", "admin"}, {"password", "nope"}, {"csrf_token", c.cookie("varnel_csrf")}}),
        {"Content-Type: application/x-www-form-urlencoded",
         "X-Forwarded-For: 198.51.100." + std::to_string(i)});
    EXPECT_EQ(r.status, 401) << i;
    EXPECT_EQ(r.header("X-RateLimit-Limit"), "5");
    EXPECT_EQ(r.header("X-RateLimit-Remaining"), std::to_string(4 - i));
    // A GET in between is neither counted nor refused.
    EXPECT_EQ(c.get("/login").status, 200);
  }
  auto sixth = c.postForm("/login", {{"username", "admin"}, {"password", "Secret123"}});
  EXPECT_EQ(sixth.status, 429);
  EXPECT_EQ(sixth.header("Retry-After"), "60");
  EXPECT_EQ(sixth.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(sixth.body.find("Too Many Attempts"), std::string::npos);
  EXPECT_NE(sixth.body.find("[VN-4004]"), std::string::npos);
  EXPECT_EQ(sixth.setCookie("varnel_session"), "");

  // A refused CSRF post is never counted, and another address has its own count.
  Client other = ts.client("127.0.0.4");
  other.get("/login");
  EXPECT_EQ(other.postForm("/login", {}, false).status, 403);
  auto fine = other.postForm("/login", {{"username", "admin"}, {"password", "Secret123"}});
  EXPECT_EQ(fine.status, 303);
  EXPECT_EQ(fine.header("X-RateLimit-Remaining"), "4");
}

}  // namespace
}  // namespace varnel::server
