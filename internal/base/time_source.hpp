#pragma once

#include <functional>
#include <memory>

#include "internal/base/context.hpp"
#include "internal/base/timefmt.hpp"

namespace varnel::base {

// The wall clock as a value, for code that stamps or compares times but never waits on them;
// tests give a fixed one.
using NowFn = std::function<SysTime()>;
// The system's wall clock: what a NowFn is when none is given.
SysTime systemNow();

// Wall and monotonic time for code that waits on the clock (the scheduler's minutes),
// replaceable so tests never wait for real minutes.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  // Wall-clock time: the minute alignment and the time schedules are matched against.
  virtual SysTime now() = 0;
  // Monotonic time: the 60-second ticker.
  virtual Clock::time_point steady() = 0;
  // Waits until the monotonic time reaches `until` or ctx ends; false when ctx ended first.
  virtual bool sleepUntil(const Context& ctx, Clock::time_point until) = 0;
};

// The system's clocks.
std::shared_ptr<TimeSource> systemTime();

}  // namespace varnel::base
