/*
 * Counts a body's bytes per time window and reports when a window ends short of its share.
 */
#include "internal/http/body_pace.hpp"

namespace varnel::http {

BodyPace::BodyPace(std::size_t minBytesPerSecond, std::chrono::milliseconds window,
                   base::Clock::time_point start)
    : share_(minBytesPerSecond * static_cast<std::size_t>(window.count()) / 1000),
      window_(window),
      windowEnd_(share_ == 0 ? base::Clock::time_point::max() : start + window) {}

bool BodyPace::arrived(std::size_t bytes, base::Clock::time_point now) {
  inWindow_ += bytes;
  if (now < windowEnd_) return true;
  if (inWindow_ < share_) return false;
  // Counted from now, not from the old end: a read at 12 s moves a 10 s window's end to 22 s.
  windowEnd_ = now + window_;
  inWindow_ = 0;
  return true;
}

}  // namespace varnel::http
