#include <gtest/gtest.h>

#include <chrono>

#include "internal/protocol/handler.hpp"

namespace varnel::protocol {
namespace {

using namespace std::chrono;

StampedTime at(nanoseconds sinceEpoch, nanoseconds unit = {}) {
  return {base::SysTime(duration_cast<base::SysTime::duration>(sinceEpoch)), unit};
}

TEST(SameModTime, ComparesAtTheCoarserPrecision) {
  const nanoseconds noon = hours(24 * 19000) + hours(12) + minutes(34);
  struct Case {
    const char* name;
    StampedTime listed, now;
    bool same;
  };
  const Case cases[] = {
      // Units not given (rows from before they were kept): the values tell.
      {"equal to the nanosecond", at(noon + nanoseconds(123456789)),
       at(noon + nanoseconds(123456789)), true},
      {"a nanosecond apart", at(noon + nanoseconds(123456789)), at(noon + nanoseconds(123456788)),
       false},
      {"milliseconds listed, seconds looked at", at(noon + milliseconds(999)), at(noon), true},
      {"minutes listed, seconds looked at", at(noon), at(noon + seconds(56)), true},
      {"minutes listed, the next minute looked at", at(noon), at(noon + seconds(61)), false},
      {"a day listed, a time that day", at(hours(24 * 19000)), at(noon + seconds(7)), true},
      {"a day listed, the next day", at(hours(24 * 19000)), at(noon + hours(24)), false},
      {"seconds apart", at(noon + seconds(1)), at(noon + seconds(2)), false},
      {"unknown listed time", at(nanoseconds(0)), at(noon + seconds(3)), true},
      {"unknown time now", at(noon + seconds(3)), at(nanoseconds(0)), true},
      // Units given: a time in seconds that lies on a whole minute is no listing in minutes.
      {"seconds on a minute, seconds later", at(noon, seconds(1)),
       at(noon + seconds(12), seconds(1)), false},
      {"nanoseconds on a day, a second later", at(hours(24 * 19000), nanoseconds(1)),
       at(hours(24 * 19000) + seconds(1), nanoseconds(1)), false},
      {"minutes given, seconds looked at", at(noon, minutes(1)), at(noon + seconds(56), seconds(1)),
       true},
      {"minutes given, the next minute looked at", at(noon, minutes(1)),
       at(noon + seconds(61), seconds(1)), false},
      {"a day given, a time that day", at(hours(24 * 19000), days(1)), at(noon, seconds(1)), true},
      {"milliseconds given, that second looked at", at(noon + milliseconds(999), milliseconds(1)),
       at(noon, seconds(1)), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sameModTime(c.listed, c.now), c.same) << c.name;
}

}  // namespace
}  // namespace varnel::protocol
