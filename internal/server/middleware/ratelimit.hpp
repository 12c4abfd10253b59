#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "internal/base/time_source.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/http/router.hpp"

namespace varnel::server::middleware {

// Posts per client per sliding minute, built from fixed minute windows.
class RateLimiter {
 public:
  struct Decision {
    bool allowed;
    int remaining;
    std::int64_t reset;  // end of the current window, Unix seconds
  };

  explicit RateLimiter(int perMinute, base::NowFn now = nullptr);
  Decision take(const std::string& key);
  int limit() const { return limit_; }

 private:
  struct Counts {
    std::int64_t window = 0;  // start of the window the counts belong to
    int current = 0;
    int previous = 0;
  };

  int limit_;
  base::NowFn now_;
  std::mutex mu_;
  std::map<std::string, Counts> counts_;
};

// Test builds read it when no clock is given: a Unix second the limiter's clock stands at.
inline constexpr const char* kRateClockVariable = "VARNEL_TEST_RATE_CLOCK";

// Limits POST requests only; other methods pass uncounted. Clients are counted as the
// connection cap counts them (http::clientKey).
http::Filter RateLimit(int perMinute, base::NowFn now = nullptr);

}  // namespace varnel::server::middleware
