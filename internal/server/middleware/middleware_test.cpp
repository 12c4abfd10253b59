/*
 * Runs the filters one at a time against hand-built requests, with no server or socket: run wraps
 * a probe handler in the filter and reports the response and whether the probe was reached. Rate
 * limit tests fix their clock, so windows move when the test says so, and the session tests work
 * on a migrated database from their fixture.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/auth/argon2_testing.hpp"
#include "internal/auth/auth.hpp"
#include "internal/auth/cookies.hpp"
#include "internal/database/db_testing.hpp"
#include "internal/server/middleware/csrf.hpp"
#include "internal/server/middleware/ratelimit.hpp"
#include "internal/server/middleware/security.hpp"
#include "internal/server/middleware/session.hpp"

namespace varnel::server::middleware {
namespace {

using namespace std::chrono;

struct Call {
  http::Response res;
  bool reached = false;
};

Call run(const http::Filter& filter, http::Request& req) {
  Call c;
  auto h = filter([&](http::Request&, http::Response&) { c.reached = true; });
  h(req, c.res);
  return c;
}

http::Request request(std::string method, std::string target) {
  http::Request r;
  r.method = std::move(method);
  r.setTarget(std::move(target));
  r.remoteAddr = "192.0.2.7:50000";
  return r;
}

// Returns the whole header value with its attributes, or an empty string when no such cookie was
// set. Matching the name together with "=" keeps a longer name with the same beginning from being
// taken.
std::string setCookie(const http::Response& res, std::string_view name) {
  for (const auto& v : res.headers.values("Set-Cookie"))
    if (v.starts_with(std::string(name) + "=")) return v;
  return "";
}

TEST(SecurityHeaders, ExactValuesAndHstsOnlyOverTls) {
  auto plain = request("GET", "/");
  auto c = run(SecurityHeaders(), plain);
  EXPECT_TRUE(c.reached);
  EXPECT_EQ(c.res.headers.get("X-Frame-Options"), "DENY");
  EXPECT_EQ(c.res.headers.get("X-XSS-Protection"), "0");
  EXPECT_EQ(c.res.headers.get("Content-Security-Policy"),
            "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' "
            "'unsafe-inline'; img-src 'self' data:; font-src 'self'; connect-src 'self'");
  EXPECT_FALSE(c.res.headers.has("Strict-Transport-Security"));
  auto tls = request("GET", "/");
  tls.tls = true;
  EXPECT_EQ(run(SecurityHeaders(), tls).res.headers.get("Strict-Transport-Security"),
            "max-age=31536000; includeSubDomains");
}

// The same request object goes to GetToken afterwards because the filter leaves the issued token
// in it, not in its Cookie header. The cookie must lack HttpOnly for page scripts to read the
// token, and lacks Secure because the request came without TLS.
TEST(Csrf, SafeMethodIssuesTokenThatGetTokenReturns) {
  auto req = request("GET", "/login");
  auto c = run(CSRF(), req);
  ASSERT_TRUE(c.reached);
  auto cookie = setCookie(c.res, kCSRFCookie);
  ASSERT_FALSE(cookie.empty());
  EXPECT_EQ(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Lax"), std::string::npos);
  std::string token = GetToken(req);
  // 32 random bytes written as hex give 64 characters.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_NE(cookie.find(token), std::string::npos);
}

// Each row's target also carries the right token in its query string, so the refused rows show
// that the query is ignored. The first row sends a matching header and field yet fails, since
// without a cookie there is nothing to compare them with.
TEST(Csrf, UnsafeMethodTable) {
  const std::string tok(64, 'a');
  struct Case {
    const char* name;
    bool cookie;
    std::string header;
    std::string field;
    int status;  // 0 = passes
    const char* body;
  } cases[] = {
      {"no cookie", false, tok, tok, 403, "Forbidden — missing CSRF token\n"},
      {"neither header nor field", true, "", "", 403, "Forbidden — invalid CSRF token\n"},
      {"header matches", true, tok, "", 0, ""},
      {"field matches", true, "", tok, 0, ""},
      {"header wins over matching field", true, std::string(64, 'b'), tok, 403,
       "Forbidden — invalid CSRF token\n"},
  };
  for (const auto& c : cases) {
    auto req = request("POST", "/api/jobs/clear?csrf_token=" + tok);
    if (c.cookie) req.headers.add("Cookie", std::string(kCSRFCookie) + "=" + tok);
    if (!c.header.empty()) req.headers.add("X-CSRF-Token", c.header);
    req.headers.add("Content-Type", "application/x-www-form-urlencoded");
    if (!c.field.empty()) req.body = "csrf_token=" + c.field;
    auto r = run(CSRF(), req);
    if (c.status == 0) {
      EXPECT_TRUE(r.reached) << c.name;
    } else {
      EXPECT_FALSE(r.reached) << c.name;
      EXPECT_EQ(r.res.status, c.status) << c.name;
      EXPECT_EQ(r.res.body, c.body) << c.name;
      EXPECT_TRUE(r.res.headers.get("Content-Type").starts_with("text/plain")) << c.name;
    }
  }
  // The query string alone never carries the token.
  auto req = request("POST", "/x?csrf_token=" + tok);
  req.headers.add("Cookie", std::string(kCSRFCookie) + "=" + tok);
  EXPECT_FALSE(run(CSRF(), req).reached);
}

// The first window has no earlier one behind it, so the counts are whole: posts one to five leave
// 4, 3, 2, 1 and 0, and the sixth finds a rate of 5, where 5 + 1 exceeds the limit.
TEST(RateLimit, SixthPostInAMinuteIsRefused) {
  base::SysTime now = sys_days(2026y / 1 / 1) + 10h + 5s;
  auto filter = RateLimit(5, [&] { return now; });
  for (int i = 0; i < 5; ++i) {
    auto req = request("POST", "/login");
    auto c = run(filter, req);
    EXPECT_TRUE(c.reached) << i;
    EXPECT_EQ(c.res.headers.get("X-RateLimit-Remaining"), std::to_string(4 - i));
    EXPECT_EQ(c.res.headers.get("X-RateLimit-Limit"), "5");
    // A GET in between is neither counted nor refused.
    auto get = request("GET", "/login");
    auto g = run(filter, get);
    EXPECT_TRUE(g.reached);
    EXPECT_FALSE(g.res.headers.has("X-RateLimit-Limit"));
  }
  auto sixth = request("POST", "/login");
  // The forwarded address does not give the client a new budget, as the key comes from remoteAddr.
  sixth.headers.add("X-Forwarded-For", "203.0.113.1");
  auto c = run(filter, sixth);
  EXPECT_FALSE(c.reached);
  EXPECT_EQ(c.res.status, 429);
  EXPECT_EQ(c.res.headers.get("Retry-After"), "60");
  EXPECT_EQ(c.res.headers.get("X-RateLimit-Remaining"), "0");
  // The window began at 10:00:00, so it resets at 10:01:00, not 60 seconds after the request.
  auto reset = duration_cast<seconds>((sys_days(2026y / 1 / 1) + 10h + 1min).time_since_epoch());
  EXPECT_EQ(c.res.headers.get("X-RateLimit-Reset"), std::to_string(reset.count()));
  EXPECT_NE(c.res.body.find("[VN-4004]"), std::string::npos);
  // Another address is unaffected.
  auto other = request("POST", "/login");
  other.remoteAddr = "192.0.2.8:1";
  EXPECT_TRUE(run(filter, other).reached);
  // Half a minute into the next window the previous five still weigh 2.5 -> 3.
  now = sys_days(2026y / 1 / 1) + 10h + 1min + 30s;
  // The refused sixth post was not counted, so the earlier window holds 5. The rate is 3, this
  // post takes one more, and 5 - 3 - 1 leaves 1.
  auto later = request("POST", "/login");
  auto l = run(filter, later);
  EXPECT_TRUE(l.reached);
  EXPECT_EQ(l.res.headers.get("X-RateLimit-Remaining"), "1");
}

#ifdef VARNEL_TEST_SEAMS
// With no clock given, a test build's limiter stands at the second the variable names: the
// sixth post is refused however long the posts take, and the reset is that second's minute end.
TEST(RateLimit, TestBuildsStandTheClockWhereTheVariableSays) {
  // One second before the minute ends, a running clock could soon enter the next window; a
  // standing one keeps the reset at 10:01:00.
  auto at = sys_days(2026y / 1 / 1) + 10h + 59s;
  ASSERT_EQ(
      setenv(kRateClockVariable,
             std::to_string(duration_cast<seconds>(at.time_since_epoch()).count()).c_str(), 1),
      0);
  auto filter = RateLimit(5);
  // The variable is read while the filter is built, so removing it here leaves this limiter's
  // clock as it is and keeps it away from later tests.
  ASSERT_EQ(unsetenv(kRateClockVariable), 0);
  for (int i = 0; i < 5; ++i) {
    auto req = request("POST", "/login");
    EXPECT_TRUE(run(filter, req).reached) << i;
  }
  auto sixth = request("POST", "/login");
  auto c = run(filter, sixth);
  EXPECT_EQ(c.res.status, 429);
  auto reset = duration_cast<seconds>((sys_days(2026y / 1 / 1) + 10h + 1min).time_since_epoch());
  EXPECT_EQ(c.res.headers.get("X-RateLimit-Reset"), std::to_string(reset.count()));
}
#endif

// Posts from one IPv6 /64 share one budget, whatever their addresses and ports; another
// /64 has its own.
TEST(RateLimit, OneIpv6NetworkIsOneClient) {
  base::SysTime now = sys_days(2026y / 1 / 1) + 10h;
  auto filter = RateLimit(2, [&] { return now; });
  auto post = [&](const char* from) {
    auto req = request("POST", "/login");
    req.remoteAddr = from;
    return run(filter, req).reached;
  };
  // The first two posts use up the shared budget of 2, so the third is refused although its
  // address and port are new; the last differs in the fourth group and starts its own count.
  EXPECT_TRUE(post("[2001:db8:1:2:3:4:5:6]:443"));
  EXPECT_TRUE(post("[2001:db8:1:2:ffff::1]:1"));
  EXPECT_FALSE(post("[2001:db8:1:2::9]:2"));
  EXPECT_TRUE(post("[2001:db8:1:3::9]:2"));
}

class SessionFilters : public database::testing::MigratedDbTest {
 protected:
  SessionFilters() : MigratedDbTest("varnel-mw") {}
};

// Covers no cookie, an unknown cookie and a live session. The first two get the same redirect, but
// the clearing Set-Cookie is sent just for the second, where there was a cookie to clear.
TEST_F(SessionFilters, RequireAuthRedirectsAndClearsStaleCookies) {
  auto none = request("GET", "/dashboard");
  auto c = run(RequireAuth(db_), none);
  EXPECT_FALSE(c.reached);
  EXPECT_EQ(c.res.status, 303);
  EXPECT_EQ(c.res.headers.get("Location"), "/login");
  EXPECT_TRUE(setCookie(c.res, auth::kSessionCookie).empty());

  auto stale = request("GET", "/api/dashboard/stats");
  stale.headers.add("Cookie", std::string(auth::kSessionCookie) + "=deadbeef");
  auto s = run(RequireAuth(db_), stale);
  EXPECT_EQ(s.res.status, 303);
  EXPECT_NE(setCookie(s.res, auth::kSessionCookie).find("Max-Age=0"), std::string::npos);

  auth::Service svc(db_, hours(1), &auth::testing::kCheapArgon2);
  ASSERT_TRUE(svc.CreateAdmin("admin", "Secret123"));
  auto session = svc.Login("admin", "Secret123", "ip", "");
  ASSERT_TRUE(session);
  auto live = request("GET", "/dashboard");
  live.headers.add("Cookie", std::string(auth::kSessionCookie) + "=" + session->ID);
  const auth::Session* seen = nullptr;
  // The pointer leads to the session stored with the request, so it can be read after the handler
  // ends because live is still in scope.
  auto h = RequireAuth(db_)([&](http::Request& q, http::Response&) { seen = GetSession(q); });
  http::Response res;
  h(live, res);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->Username, "admin");
}

// No administrator is created here, so a path that isn't exempt is redirected. "/static/" fails
// because something must follow the prefix, and "/setupx" because it is neither "/setup" nor below
// "/setup/".
TEST_F(SessionFilters, FirstRunRedirectExemptions) {
  struct Case {
    const char* path;
    bool passes;
  } cases[] = {{"/setup", true},       {"/login", true},      {"/api/health", true},
               {"/static/x.js", true}, {"/static/", false},   {"/setupx", false},
               {"/dashboard", false},  {"/login/extra", true}};
  for (const auto& c : cases) {
    auto req = request("GET", c.path);
    auto r = run(FirstRunRedirect(db_), req);
    EXPECT_EQ(r.reached, c.passes) << c.path;
    if (!c.passes) {
      EXPECT_EQ(r.res.headers.get("Location"), "/setup") << c.path;
    }
  }
}

TEST(SessionCookie, Attributes) {
  http::Response res;
  // Ninety minutes are 5400 seconds, the unit of Max-Age.
  auth::SetSessionCookie(res, "tok", minutes(90), true);
  auto v = setCookie(res, auth::kSessionCookie);
  for (const char* part :
       {"varnel_session=tok", "Path=/", "Max-Age=5400", "HttpOnly", "Secure", "SameSite=Lax"})
    EXPECT_NE(v.find(part), std::string::npos) << part << " in " << v;
  http::Response cleared;
  auth::ClearSessionCookie(cleared);
  auto c = setCookie(cleared, auth::kSessionCookie);
  EXPECT_NE(c.find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(c.find("Secure"), std::string::npos);
  EXPECT_EQ(c.find("SameSite"), std::string::npos);
}

}  // namespace
}  // namespace varnel::server::middleware
