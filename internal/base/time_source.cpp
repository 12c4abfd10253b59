/*
 * Reads the system's wall and monotonic clocks and waits on a Context until a deadline; systemTime
 * hands every caller one shared instance.
 */
#include "internal/base/time_source.hpp"

namespace varnel::base {

namespace {

class SystemTime final : public TimeSource {
 public:
  SysTime now() override { return systemNow(); }
  Clock::time_point steady() override { return Clock::now(); }
  bool sleepUntil(const Context& ctx, Clock::time_point until) override {
    // waitUntil's true is negated: false here means ctx ended.
    return !ctx.waitUntil(until);
  }
};

}  // namespace

SysTime systemNow() {
  return std::chrono::system_clock::now();
}

std::shared_ptr<TimeSource> systemTime() {
  static auto time = std::make_shared<SystemTime>();
  return time;
}

}  // namespace varnel::base
