/*
 * Supplies real wall-clock and monotonic time through one instance shared by all callers, created
 * on first use.
 */
#include "internal/scheduler/clock.hpp"

namespace varnel::scheduler {

namespace {

class SystemClock final : public Clock {
 public:
  base::SysTime now() override { return std::chrono::system_clock::now(); }
  base::Clock::time_point steady() override { return base::Clock::now(); }
  bool sleepUntil(const base::Context& ctx, base::Clock::time_point until) override {
    // The Clock contract wants false when ctx ended, the reverse of what waitUntil reports.
    return !ctx.waitUntil(until);
  }
};

}  // namespace

std::shared_ptr<Clock> systemClock() {
  static auto clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace varnel::scheduler
