#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace varnel::transfer {

// A token bucket: tokens accrue at `rate` per second up to `burst`. A wait in progress follows
// later changes of the limits: it is re-evaluated at once, so a rate that becomes infinite
// releases it and a zero rate holds it until the rate is positive again.
class TokenBucket {
 public:
  // The monotonic clock the refill is measured on (base::NowFn is the wall clock).
  using SteadyFn = std::function<base::Clock::time_point()>;

  // Starts with an infinite rate and burst 0; `now` is injectable for tests.
  explicit TokenBucket(SteadyFn now = {});

  // Rate and burst change together, so no wait sees a new rate with an old burst.
  void setLimits(double rate, std::int64_t burst);
  double rate() const;
  std::int64_t burst() const;
  bool unlimited() const;

  // Takes n tokens, in pieces no larger than the burst, or ends with the context's error.
  base::Status wait(const base::Context& ctx, std::int64_t n);

  // Waits currently blocked (for tests that must know a wait has begun).
  int waiting() const;

 private:
  void advance(base::Clock::time_point now, double cap);
  void changeLimits(double rate, std::int64_t burst);

  SteadyFn now_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  double rate_;
  std::int64_t burst_ = 0;
  double tokens_ = 0;
  base::Clock::time_point last_;
  std::uint64_t generation_ = 0;
  int waiting_ = 0;
};

}  // namespace varnel::transfer
