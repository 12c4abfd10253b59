/*
 * Counts POST requests per client and answers 429 with a small HTML page once a client is over its
 * limit. The filter asks take for a decision, puts the result into the X-RateLimit headers and
 * then either calls the next handler or writes the page. Two minute counts per key, weighted by
 * the clock, approximate a sliding minute; the lock guards them because requests share one
 * limiter.
 */
#include "internal/server/middleware/ratelimit.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "internal/http/client_key.hpp"

namespace varnel::server::middleware {

namespace {

// It names the site's own icon (else the browser asks for /favicon.ico) and leads back to the
// sign-in page.
constexpr const char* kTooManyPage =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
    "content=\"width=device-width, initial-scale=1\"><title>Too Many Attempts</title><link "
    "rel=\"icon\" type=\"image/png\" href=\"/static/favicon-32.png\"></head>\n<body "
    "style=\"margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
    "background:#000;color:#fff;font-family:sans-serif;text-align:center\">\n<main><h1 "
    "style=\"color:#4ECDC4\">Too Many Attempts</h1>\n<p>Please wait before trying again.</p>\n<p "
    "style=\"color:#89E0DB\">[VN-4004]</p>\n<p><a href=\"/login\" style=\"color:#4ECDC4\">Back to "
    "sign in</a></p></main>\n</body></html>\n";

base::NowFn defaultClock() {
#ifdef VARNEL_TEST_SEAMS
  // Test builds only: the clock stands at the Unix second this names, so a browser test's
  // posts fall in one minute window however slowly they arrive.
  if (const char* at = std::getenv(kRateClockVariable); at != nullptr) {
    std::int64_t secs = 0;
    auto [end, ec] = std::from_chars(at, at + std::strlen(at), secs);
    // The whole value must parse; trailing characters or an overflow leave the system clock in
    // use.
    if (ec == std::errc{} && *end == '\0')
      return [t = base::SysTime(std::chrono::seconds(secs))] { return t; };
  }
#endif
  return base::systemNow;
}

}  // namespace

RateLimiter::RateLimiter(int perMinute, base::NowFn now)
    : limit_(perMinute), now_(now ? std::move(now) : defaultClock()) {}

RateLimiter::Decision RateLimiter::take(const std::string& key) {
  using namespace std::chrono;
  auto now = duration_cast<milliseconds>(now_().time_since_epoch()).count();
  std::int64_t window = (now / 60000) * 60;  // seconds
  std::lock_guard lock(mu_);
  auto& c = counts_[key];
  if (c.window != window) {
    // Moving on by exactly one minute keeps the old count as the previous one; after a longer gap,
    // or for a new key, it counts as zero.
    c.previous = (c.window == window - 60) ? c.current : 0;
    c.current = 0;
    c.window = window;
  }
  // Old keys fall out once their windows are gone (erasing others keeps `c` valid).
  for (auto it = counts_.begin(); it != counts_.end();) {
    if (it->second.window < window - 60) {
      it = counts_.erase(it);
    } else {
      ++it;
    }
  }
  // The previous count fades as the window passes. At 15 seconds the weight is 0.75, so 4 earlier
  // posts and 1 current post give a rate of 4.
  double elapsed = static_cast<double>(now - window * 1000) / 1000.0;
  double weight = (60.0 - elapsed) / 60.0;
  int rate = static_cast<int>(std::lround(c.previous * weight + c.current));
  Decision d{true, 0, window + 60};
  // A refused post returns before the increment, so repeated attempts do not lengthen the wait.
  if (rate + 1 > limit_) {
    d.allowed = false;
    d.remaining = limit_ - rate;
    return d;
  }
  ++c.current;
  d.remaining = limit_ - rate - 1;
  return d;
}

http::Filter RateLimit(int perMinute, base::NowFn now) {
  // Handlers built from this filter hold the same limiter, so a client's posts to any of them draw
  // on one budget.
  auto limiter = std::make_shared<RateLimiter>(perMinute, std::move(now));
  return [limiter](http::Handler next) -> http::Handler {
    return [limiter, next = std::move(next)](http::Request& req, http::Response& res) {
      if (req.method != "POST") {
        next(req, res);
        return;
      }
      auto d = limiter->take(http::clientKey(req.remoteAddr));
      res.headers.set("X-RateLimit-Limit", std::to_string(limiter->limit()));
      res.headers.set("X-RateLimit-Remaining", std::to_string(d.remaining));
      res.headers.set("X-RateLimit-Reset", std::to_string(d.reset));
      if (d.allowed) {
        next(req, res);
        return;
      }
      res.headers.set("Retry-After", "60");
      res.headers.set("Content-Type", "text/html; charset=utf-8");
      res.status = 429;
      res.body = kTooManyPage;
    };
  };
}

}  // namespace varnel::server::middleware
