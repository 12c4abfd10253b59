/*
 * Tests sameModTime with a table of time pairs, each compared in the coarser of their two units
 * after rounding down. The first rows give no unit, so it is derived from the value; the later
 * ones state it, which changes the outcome for times that happen to lie on a whole minute or day.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "internal/protocol/handler.hpp"

namespace varnel::protocol {
namespace {

using namespace std::chrono;

// A unit left at zero makes sameModTime work out the precision from the time itself.
StampedTime stampedAt(nanoseconds sinceEpoch, nanoseconds unit = {}) {
  return {base::SysTime(duration_cast<base::SysTime::duration>(sinceEpoch)), unit};
}

TEST(SameModTime, ComparesAtTheCoarserPrecision) {
  // Lies on a whole minute, 12:34:00, so without a stated unit it counts as a time in minutes. The
  // large day count keeps it away from the epoch, which means an unknown time.
  const nanoseconds noon = hours(24 * 19000) + hours(12) + minutes(34);
  struct Case {
    const char* name;
    StampedTime listed, now;
    bool same;
  };
  // In the milliseconds row the derived units are a millisecond and a minute; the minute is
  // coarser and both times round down to 12:34. With 61 seconds added the second time falls in
  // 12:35, so that pair differs.
  const Case cases[] = {
      // Units not given (rows from before they were kept): the values tell.
      {"equal to the nanosecond", stampedAt(noon + nanoseconds(123456789)),
       stampedAt(noon + nanoseconds(123456789)), true},
      {"a nanosecond apart", stampedAt(noon + nanoseconds(123456789)),
       stampedAt(noon + nanoseconds(123456788)), false},
      {"milliseconds listed, seconds looked at", stampedAt(noon + milliseconds(999)),
       stampedAt(noon), true},
      {"minutes listed, seconds looked at", stampedAt(noon), stampedAt(noon + seconds(56)), true},
      {"minutes listed, the next minute looked at", stampedAt(noon), stampedAt(noon + seconds(61)),
       false},
      {"a day listed, a time that day", stampedAt(hours(24 * 19000)), stampedAt(noon + seconds(7)),
       true},
      {"a day listed, the next day", stampedAt(hours(24 * 19000)), stampedAt(noon + hours(24)),
       false},
      {"seconds apart", stampedAt(noon + seconds(1)), stampedAt(noon + seconds(2)), false},
      {"unknown listed time", stampedAt(nanoseconds(0)), stampedAt(noon + seconds(3)), true},
      {"unknown time now", stampedAt(noon + seconds(3)), stampedAt(nanoseconds(0)), true},
      // Units given: a time in seconds that lies on a whole minute is no listing in minutes.
      {"seconds on a minute, seconds later", stampedAt(noon, seconds(1)),
       stampedAt(noon + seconds(12), seconds(1)), false},
      {"nanoseconds on a day, a second later", stampedAt(hours(24 * 19000), nanoseconds(1)),
       stampedAt(hours(24 * 19000) + seconds(1), nanoseconds(1)), false},
      {"minutes given, seconds looked at", stampedAt(noon, minutes(1)),
       stampedAt(noon + seconds(56), seconds(1)), true},
      {"minutes given, the next minute looked at", stampedAt(noon, minutes(1)),
       stampedAt(noon + seconds(61), seconds(1)), false},
      {"a day given, a time that day", stampedAt(hours(24 * 19000), days(1)),
       stampedAt(noon, seconds(1)), true},
      {"milliseconds given, that second looked at",
       stampedAt(noon + milliseconds(999), milliseconds(1)), stampedAt(noon, seconds(1)), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sameModTime(c.listed, c.now), c.same) << c.name;
}

}  // namespace
}  // namespace varnel::protocol
