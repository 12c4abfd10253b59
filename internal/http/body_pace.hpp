#pragma once

#include <chrono>
#include <cstddef>

#include "internal/base/context.hpp"

namespace varnel::http {

// The minimum pace of a request body: every window of reading must bring at least its share
// of bytes (the rate times the window), or the body falls behind. A body that is slower still
// holds a connection slot as long as it likes, whatever its reads' own time-outs.
class BodyPace {
 public:
  // A rate of 0 never falls behind.
  BodyPace(std::size_t minBytesPerSecond, std::chrono::milliseconds window,
           base::Clock::time_point start);

  // When the current window ends: no read may wait past it.
  base::Clock::time_point windowEnd() const { return windowEnd_; }
  // Counts bytes that arrived by `now` (zero when a read gave up at the window's end). False
  // when a window has ended with fewer than its share; otherwise a window that has ended
  // starts again from now.
  bool arrived(std::size_t bytes, base::Clock::time_point now);

 private:
  std::size_t share_;
  std::chrono::milliseconds window_;
  base::Clock::time_point windowEnd_;
  std::size_t inWindow_ = 0;
};

}  // namespace varnel::http
