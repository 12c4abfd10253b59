/*
 * Drives BodyPace with made-up clock times, so nothing sleeps. Each table row feeds its arrivals
 * to a fresh pace and compares the answer to the last one; the second test follows the window's
 * end itself, with a rate and without.
 */
#include "internal/http/body_pace.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace varnel::http {
namespace {

using namespace std::chrono_literals;

// The shipped pace, 1 KiB/s over 10 s, on a clock the test moves: a window's share is 10 KiB.
TEST(BodyPace, EachWindowMustBringItsShare) {
  struct Arrival {
    std::chrono::milliseconds at;  // from the body's start
    std::size_t bytes;
  };
  struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
    bool atPace;  // after the last arrival
  } cases[] = {
      {"nothing yet within the window", {{9999ms, 0}}, true},
      {"nothing by the window's end", {{10s, 0}}, false},
      {"one byte every 5 s", {{5s, 1}, {10s, 1}}, false},
      {"the share in a burst, then nothing within the window", {{1s, 10240}, {10s, 0}}, true},
      {"one byte short of the share", {{3s, 10000}, {10s, 239}}, false},
      {"the share in each of three windows", {{10s, 10240}, {20s, 10240}, {30s, 10240}}, true},
      {"the next window starts at the read that ended the last", {{12s, 10240}, {21s, 0}}, true},
      {"and ends a window later", {{12s, 10240}, {22s, 0}}, false},
      {"the second window short", {{10s, 10240}, {20s, 100}}, false},
      {"a late read counts in the window it ends", {{10500ms, 10240}, {20s, 10240}}, true},
  };
  const base::Clock::time_point start{};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The share is 1024 * 10000 ms / 1000 = 10240 bytes. In "one byte short of the share" 10000 +
    // 239 = 10239 bytes have come by 10 s, so the answer is false.
    BodyPace pace(1024, 10s, start);
    bool at_pace = true;
    for (const auto& a : c.arrivals)
      at_pace = pace.arrived(a.bytes, start + a.at);
    EXPECT_EQ(at_pace, c.atPace);
  }
}

TEST(BodyPace, TheWindowEndBoundsTheNextRead) {
  const base::Clock::time_point start{};
  BodyPace pace(1024, 10s, start);
  EXPECT_EQ(pace.windowEnd(), start + 10s);
  // 20000 bytes exceed the share of 10240. The new window runs from this read at 11 s, so it ends
  // at 21 s, and the surplus is not carried over.
  EXPECT_TRUE(pace.arrived(20000, start + 11s));
  EXPECT_EQ(pace.windowEnd(), start + 21s);
  // No rate, no pace: never behind, no bound.
  BodyPace none(0, 10s, start);
  EXPECT_TRUE(none.arrived(0, start + 24h));
  EXPECT_EQ(none.windowEnd(), base::Clock::time_point::max());
}

}  // namespace
}  // namespace varnel::http
