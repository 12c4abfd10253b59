#pragma once

#include <memory>

#include "internal/base/context.hpp"
#include "internal/base/timefmt.hpp"

namespace varnel::scheduler {

// The scheduler's view of time, replaceable so tests never wait for real minutes.
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time: the minute alignment and the time schedules are matched against.
  virtual base::SysTime now() = 0;
  // Monotonic time: the 60-second ticker.
  virtual base::Clock::time_point steady() = 0;
  // Waits until the monotonic time reaches `until` or ctx ends; false when ctx ended first.
  virtual bool sleepUntil(const base::Context& ctx, base::Clock::time_point until) = 0;
};

std::shared_ptr<Clock> systemClock();

}  // namespace varnel::scheduler
