/*
 * Checks the duration, time-of-day and timestamp conversions, mostly through tables of inputs and
 * expected results. The weight lies on the edges: the largest values 64 bits hold, the first ones
 * past them, and numbers that would wrap to a believable small result. Expected times are built
 * from chrono values, and RFC 3339 output is requested in UTC, so the machine's time zone does not
 * matter.
 */
#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/timefmt.hpp"

namespace varnel::base {
namespace {

using namespace std::chrono;

TEST(Duration, ParseTable) {
  struct Case {
    const char* text;
    long long nanos;
  } cases[] = {
      {"24h", 24LL * 3600 * 1000000000},
      {"90m", 90LL * 60 * 1000000000},
      {"1h30m", 90LL * 60 * 1000000000},
      {"1.5s", 1500000000},
      {"300ms", 300000000},
      {"-2m", -120LL * 1000000000},
      {"0", 0},
      {"1\xc2\xb5s", 1000},
  };
  for (const auto& c : cases) {
    auto d = parseDuration(c.text);
    // ASSERT leaves the test here on a failed parse, before d is dereferenced.
    ASSERT_TRUE(d) << c.text << ": " << d.error().message();
    EXPECT_EQ(d->count(), c.nanos) << c.text;
  }
  // Numbers past 64 bits are no duration: never wrapped to a small one.
  for (const char* bad :
       {"", "abc", "10", "1x", ".s", "5 m", "18446744073709551620h", "18446744073709551616ns",
        "9223372036854775808ns", "2562048h", "99999999999999999999999s"}) {
    // Wrapped at 64 bits, "18446744073709551620h" would read as 4h. "2562048h" has few digits and
    // fails only once multiplied by its unit.
    auto d = parseDuration(bad);
    EXPECT_FALSE(d) << bad;
  }
  EXPECT_EQ(parseDuration("abc").error().message(), "time: invalid duration \"abc\"");
}

TEST(Duration, LargestThatFits) {
  // This value passes only if the sum keeps all 63 bits; a 53-bit mantissa would round it up to
  // 2^63.
  EXPECT_EQ(parseDuration("9223372036854775807ns")->count(),
            std::numeric_limits<std::int64_t>::max());
  // The most whole hours that fit; one more is refused in the table above.
  EXPECT_EQ(parseDuration("2562047h")->count(), 2562047LL * 3600 * 1000000000);
}

// Times of day of a bandwidth rule: readable numbers inside the clock, unreadable parts as 0,
// numbers outside the clock as none (a multiplication would wrap).
TEST(ClockMinutes, InsideTheDayOrNone) {
  struct Case {
    const char* text;
    // An optional keeps "no time" apart from 0, which is midnight and also the result for "noon".
    std::optional<int> want;
  };
  const Case cases[] = {
      {"00:00", 0},
      {"09:30", 570},
      {"9:5", 545},
      {"23:59", 1439},
      {"24:00", 1440},
      {"12:30:45", 720},
      {"noon", 0},
      {"x:30", 30},
      {"", 0},
      {"24:01", std::nullopt},
      {"25:00", std::nullopt},
      {"12:60", std::nullopt},
      {"-1:00", std::nullopt},
      {"10:-5", std::nullopt},
      {"71582789:00", std::nullopt},
      {"99999999999999999999:00", std::nullopt},
      {"00:99999999999999999999", std::nullopt},
  };
  // In 32 bits, 71582789 hours times 60 would wrap to 44 minutes, a time that looks valid.
  for (const auto& c : cases)
    EXPECT_EQ(clockMinutes(c.text), c.want) << c.text;
}

TEST(Duration, FormatTable) {
  EXPECT_EQ(formatDuration(0s), "0s");
  EXPECT_EQ(formatDuration(90s), "1m30s");
  // Hours do not turn into days, and zero minutes and seconds are still written.
  EXPECT_EQ(formatDuration(24h), "24h0m0s");
  EXPECT_EQ(formatDuration(1500ms), "1.5s");
  EXPECT_EQ(formatDuration(300ms), "300ms");
  EXPECT_EQ(formatDuration(nanoseconds(1500)), "1.5\xc2\xb5s");
  EXPECT_EQ(formatDuration(-90s), "-1m30s");
}

TEST(Duration, WholeSecondsTable) {
  using enum SecondsRounding;
  struct Case {
    nanoseconds d;
    SecondsRounding rounding;
    std::string want;
  } cases[] = {
      {0s, Nearest, "0s"},        {400ms, Nearest, "0s"},
      {1500ms, Nearest, "2s"},    {2500ms, Nearest, "3s"},
      {-2500ms, Nearest, "-3s"},  {125s, Nearest, "2m5s"},
      {45999ms, Truncate, "45s"}, {-1900ms, Truncate, "-1s"},
      {0s, Truncate, "0s"},       {26h + 5min + 900ms, Truncate, "26h5m0s"},
  };
  // The rows with 2500 ms and -2500 ms show halves going away from zero in both directions; -1900
  // ms shows Truncate cutting toward it.
  for (const auto& c : cases)
    EXPECT_EQ(formatWholeSeconds(c.d, c.rounding), c.want) << c.d.count();
}

TEST(TimeText, SqlAndRfc3339) {
  // The 120 ms show which forms keep a fraction: only the Nano one does, without its trailing
  // zero.
  auto t = sys_days(2026y / 4 / 25) + 13h + 5min + 9s + 120ms;
  EXPECT_EQ(formatSQLTime(t), "2026-04-25 13:05:09");
  EXPECT_EQ(formatRFC3339(t, true), "2026-04-25T13:05:09Z");
  EXPECT_EQ(formatRFC3339Nano(t, true), "2026-04-25T13:05:09.12Z");
  auto back = parseSQLTime("2026-04-25 13:05:09");
  ASSERT_TRUE(back);
  // Compared with the floored time because the SQL text carries whole seconds.
  EXPECT_EQ(*back, floor<seconds>(t));
  auto off = parseRFC3339("2026-04-25T15:05:09+02:00");
  ASSERT_TRUE(off);
  // 15:05:09 at +02:00 is the same instant as 13:05:09 UTC.
  EXPECT_EQ(*off, floor<seconds>(t));
  // A space between date and time is accepted in SQL texts but not in RFC 3339.
  EXPECT_FALSE(parseRFC3339("2026-04-25 13:05:09"));
  EXPECT_FALSE(parseSQLTime("yesterday"));
}

// The clock holds 1677-09-21 to 2262-04-11; a time beyond it is none, never a wrapped one.
TEST(TimeText, TimesBeyondTheClockAreNone) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::optional<SysTime> got;
    std::optional<SysTime> want;
  };
  // The last second whose every nanosecond fits; the clock ends 0.854775807 s into the next one,
  // so clockTime refuses that second whole.
  const SysTime lastSecond{seconds(9223372035) + nanoseconds(999999999)};
  // The calls run while the table is built. Midnight of 1677-09-21 is none because the clock
  // starts some minutes into that day.
  Case cases[] = {
      {clockTime(seconds(0)), SysTime{}},
      {clockTime(seconds(1), nanoseconds(-1)), SysTime{nanoseconds(999999999)}},
      {clockTime(seconds(9223372035), nanoseconds(999999999)), lastSecond},
      {clockTime(seconds(9223372036)), std::nullopt},
      {clockTime(seconds(9223372035), nanoseconds(1'000'000'000)), std::nullopt},
      {clockTime(seconds(-9223372036)), SysTime{seconds(-9223372036)}},
      {clockTime(seconds(-9223372036), nanoseconds(-1)), std::nullopt},
      {clockTime(seconds(kMax), nanoseconds(kMax)), std::nullopt},
      {clockTime(seconds(-kMax - 1), nanoseconds(-kMax - 1)), std::nullopt},
      {clockTime(sys_days(2262y / 4 / 11)), SysTime{sys_days(2262y / 4 / 11)}},
      {clockTime(sys_days(2262y / 4 / 12)), std::nullopt},
      {clockTime(sys_days(1677y / 9 / 22)), SysTime{sys_days(1677y / 9 / 22)}},
      {clockTime(sys_days(1677y / 9 / 21)), std::nullopt},
      {clockTime(sys_days(9999y / 12 / 31)), std::nullopt},
      {clockTime(sys_days(days(kMax))), std::nullopt},
  };
  // The rows hold results rather than inputs, so the index is what identifies a failing one.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;

  for (const char* text : {"9999-12-31 00:00:00", "2300-01-01T00:00:00Z", "1600-01-01 00:00:00"}) {
    auto t = parseSQLTime(text);
    ASSERT_FALSE(t) << text;
    // The message must quote the text as given, and it tells a readable date beyond the range from
    // an unreadable one.
    EXPECT_EQ(t.error().message(),
              fmt::format("parsing time \"{}\": beyond the clock's range", text));
  }
  EXPECT_FALSE(parseRFC3339("2300-01-01T00:00:00Z"));
  EXPECT_FALSE(parseRFC3339("2262-04-11T23:59:59-01:00"));
  EXPECT_FALSE(parseSQLTime("2262-04-11 23:47:16"));
  // The clock's end lies within 23:47:16, so 23:47:15 is the last second accepted. A failed parse
  // would become 1970 and miss the expected value.
  EXPECT_EQ(parseSQLTime("2262-04-11 23:47:15").value_or(SysTime{}), SysTime{seconds(9223372035)});
}

}  // namespace
}  // namespace varnel::base
