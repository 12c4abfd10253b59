#include <algorithm>
#include <chrono>
#include <initializer_list>

#include "internal/protocol/handler.hpp"

namespace varnel::protocol {

namespace {

using std::chrono::nanoseconds;

nanoseconds sinceEpoch(base::SysTime t) {
  return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch());
}

// The largest of the units a listing gives times in that t is a whole multiple of.
nanoseconds precisionOf(base::SysTime t) {
  using namespace std::chrono;
  const nanoseconds n = sinceEpoch(t);
  for (nanoseconds unit : {nanoseconds(days(1)), nanoseconds(minutes(1)), nanoseconds(seconds(1)),
                           nanoseconds(milliseconds(1)), nanoseconds(microseconds(1))})
    if (n % unit == nanoseconds::zero()) return unit;
  return nanoseconds(1);
}

// t in whole units, rounded down (also before 1970).
std::int64_t floorTo(base::SysTime t, nanoseconds unit) {
  const std::int64_t n = sinceEpoch(t).count(), u = unit.count();
  return n / u - (n % u < 0 ? 1 : 0);
}

nanoseconds unitOf(StampedTime t) {
  return t.unit > nanoseconds::zero() ? t.unit : precisionOf(t.at);
}

}  // namespace

bool sameModTime(StampedTime listed, StampedTime now) {
  if (listed.at == base::SysTime{} || now.at == base::SysTime{}) return true;
  const nanoseconds unit = std::max(unitOf(listed), unitOf(now));
  return floorTo(listed.at, unit) == floorTo(now.at, unit);
}

}  // namespace varnel::protocol
