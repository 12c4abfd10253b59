#include <gtest/gtest.h>

#include <chrono>

#include "internal/protocol/handler.hpp"

namespace varnel::protocol {
namespace {

using namespace std::chrono;

base::SysTime at(nanoseconds sinceEpoch) {
  return base::SysTime(duration_cast<base::SysTime::duration>(sinceEpoch));
}

TEST(SameModTime, ComparesAtTheCoarserPrecision) {
  const nanoseconds noon = hours(24 * 19000) + hours(12) + minutes(34);
  struct Case {
    const char* name;
    nanoseconds listed, now;
    bool same;
  };
  const Case cases[] = {
      {"equal to the nanosecond", noon + nanoseconds(123456789), noon + nanoseconds(123456789),
       true},
      {"a nanosecond apart", noon + nanoseconds(123456789), noon + nanoseconds(123456788), false},
      {"milliseconds listed, seconds looked at", noon + milliseconds(999), noon, true},
      {"minutes listed, seconds looked at", noon, noon + seconds(56), true},
      {"minutes listed, the next minute looked at", noon, noon + seconds(61), false},
      {"a day listed, a time that day", hours(24 * 19000), noon + seconds(7), true},
      {"a day listed, the next day", hours(24 * 19000), noon + hours(24), false},
      {"seconds apart", noon + seconds(1), noon + seconds(2), false},
      {"unknown listed time", nanoseconds(0), noon + seconds(3), true},
      {"unknown time now", noon + seconds(3), nanoseconds(0), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sameModTime(at(c.listed), at(c.now)), c.same) << c.name;
}

}  // namespace
}  // namespace varnel::protocol
