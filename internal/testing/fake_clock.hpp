#pragma once

// A time source for tests: time moves only when the test says, and the test can wait until
// the code that sleeps on it (the scheduler's loop) is idle again.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "internal/base/time_source.hpp"

namespace varnel::testing {

class FakeClock final : public base::TimeSource {
 public:
  explicit FakeClock(base::SysTime start) : wall_(start) {}

  base::SysTime now() override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  base::Clock::time_point steady() override {
    std::lock_guard lock(mu_);
    return steady_;
  }
  bool sleepUntil(const base::Context& ctx, base::Clock::time_point until) override {
    std::unique_lock lock(mu_);
    auto it = sleepers_.insert(until);
    cv_.notify_all();
    bool reached = cv_.wait(lock, ctx.stopToken(), [&] { return steady_ >= until; });
    sleepers_.erase(it);
    cv_.notify_all();
    return reached;
  }

  void advance(base::Clock::duration d) {
    std::lock_guard lock(mu_);
    wall_ += std::chrono::duration_cast<base::SysTime::duration>(d);
    steady_ += d;
    cv_.notify_all();
  }
  // Moves the wall clock alone, as a clock that drifts from the monotonic one.
  void skewWall(base::Clock::duration d) {
    std::lock_guard lock(mu_);
    wall_ += std::chrono::duration_cast<base::SysTime::duration>(d);
    cv_.notify_all();
  }
  // Waits (in real time, 10 s at most) until someone sleeps towards a time still ahead.
  bool waitIdle() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10),
                        [&] { return !sleepers_.empty() && *sleepers_.rbegin() > steady_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  base::SysTime wall_;
  base::Clock::time_point steady_{std::chrono::hours(1000)};
  std::multiset<base::Clock::time_point> sleepers_;
};

}  // namespace varnel::testing
