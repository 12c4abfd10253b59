/*
 * Pins the cron helpers to fixed answers: tables of expressions go through cronMatches,
 * DescribeCron and extractSchedule, and one test converts an instant with localCronTime in a time
 * zone it sets itself. Most times come from at(), which derives the weekday for March 2026 unless
 * a case passes its own. An expression with a missing field or an unreadable step is expected to
 * match no minute. Each failure prints its row's expression or config, and the loop goes on to the
 * next row.
 */
#include "internal/scheduler/cron.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace varnel::scheduler {
namespace {

// 2026-03-13 was a Friday.
CronTime at(int day, int hour, int minute, int month = 3, int weekday = -1) {
  // C++ remainders keep the sign of the dividend, so 7 is added before the last % 7: day 2 gives
  // -11 % 7 = -4, then 5 - 4 + 7 = 8 and 8 % 7 = 1, a Monday.
  if (weekday < 0) weekday = (5 + (day - 13) % 7 + 7) % 7;  // days of March 2026
  return {minute, hour, day, month, weekday};
}

TEST(Cron, MatchesOnlyTheMinutesItNames) {
  // A step counts from the start of its range, so 5/15 gives 5, 20, 35 and 50, while 5/1 names 5
  // alone. A range that runs past 59 is cut there, and one that runs backwards is empty.
  struct Case {
    const char* expr;
    std::vector<int> minutes;  // which minutes of an hour match
  } cases[] = {
      {"*/15 * * * *", {0, 15, 30, 45}},
      {"5/15 * * * *", {5, 20, 35, 50}},
      {"5/1 * * * *", {5}},
      {"1,,2 * * * *", {1, 2}},
      {" 1 , 2 * * * *", {}},  // " , " splits the field into extra fields
      {"50-70 * * * *", {50, 51, 52, 53, 54, 55, 56, 57, 58, 59}},
      {"10-20/5 * * * *", {10, 15, 20}},
      {"20-10 * * * *", {}},
      {"+07 * * * *", {7}},
      {"*/0 * * * *", {}},
      {"*/x * * * *", {}},
      {"/5 * * * *", {}},
      {"-5 * * * *", {}},
      {"5- * * * *", {}},
      {"1-2-3 * * * *", {}},
      {"75 * * * *", {}},
      {"* * * *", {}},
      {"* * * * * *", {}},
      {"", {}},
      {"\t*/30\n*  * * *  ", {0, 30}},
  };
  for (const auto& c : cases) {
    std::vector<int> got;
    // Every minute of the hour is tried, so a minute matched wrongly fails the case as much as one
    // missed.
    for (int m = 0; m < 60; ++m)
      if (cronMatches(c.expr, at(2, 10, m))) got.push_back(m);
    EXPECT_EQ(got, c.minutes) << '"' << c.expr << '"';
  }
}

TEST(Cron, DaysMonthsAndWeekdaysAllMustMatch) {
  struct Case {
    const char* expr;
    CronTime t;
    bool want;
  } cases[] = {
      {"0 0 * */2 *", at(13, 0, 0, 1), true},
      {"* * */2 * *", at(31, 5, 5), true},
      {"* * */2 * *", at(30, 5, 5), false},
      {"* * * */3 *", at(1, 0, 0, 4), true},
      {"* * * */3 *", at(1, 0, 0, 10), true},
      {"* * * */3 *", at(1, 0, 0, 3), false},
      {"0 9 * * 1-5", at(16, 9, 0), true},   // Monday
      {"0 9 * * 1-5", at(20, 9, 0), true},   // Friday
      {"0 9 * * 1-5", at(21, 9, 0), false},  // Saturday
      {"0 9 * * 1-5", at(16, 9, 1), false},
      {"0 0 13 * 5", at(13, 0, 0), true},         // Friday the 13th
      {"0 0 13 * 5", at(20, 0, 0), false},        // another Friday
      {"0 0 13 * 5", at(13, 0, 0, 4, 1), false},  // a 13th on a Monday
      {"0 0 * * 7", at(15, 0, 0), false},         // Sunday is 0, never 7
  };
  for (const auto& c : cases)
    EXPECT_EQ(cronMatches(c.expr, c.t), c.want) << c.expr << " day " << c.t.day;
}

TEST(Cron, ReadsTheLocalTime) {
  setenv("TZ", "XYZ-1", 1);  // one hour east of UTC, no zone files needed
  // The C library takes up a changed TZ at tzset, so both the change and the reset below are
  // followed by one.
  tzset();
  // 2026-03-13 23:30 UTC is Saturday 00:30 there.
  auto t = std::chrono::sys_days(std::chrono::year(2026) / 3 / 13) + std::chrono::hours(23) +
           std::chrono::minutes(30);
  CronTime c = localCronTime(t);
  EXPECT_EQ((std::vector<int>{c.minute, c.hour, c.day, c.month, c.weekday}),
            (std::vector<int>{30, 0, 14, 3, 6}));
  // The overload that takes the instant itself must read it in the same local zone.
  EXPECT_TRUE(cronMatches("30 0 14 3 6", t));
  unsetenv("TZ");
  tzset();
}

TEST(Cron, HugeRangesReturnAtOnce) {
  // The time limit fails a matcher that walks a range value by value. With step 3 from 0, minute
  // 57 = 3 * 19 matches and 58 doesn't.
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(cronMatches("0-9223372036854775807 * * * *", at(2, 0, 59)));
  EXPECT_TRUE(cronMatches("0-9223372036854775807/3 * * * *", at(2, 0, 57)));
  EXPECT_FALSE(cronMatches("0-9223372036854775807/3 * * * *", at(2, 0, 58)));
  EXPECT_FALSE(cronMatches("9223372036854775808 * * * *", at(2, 0, 0)));  // overflow
  EXPECT_TRUE(cronMatches("*/9223372036854775807 * * * *", at(2, 0, 0)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
}

TEST(Cron, DescribeCron) {
  // The fixed phrases need the exact text once the ends are trimmed, so a second space inside 0 0
  // * * * gives the general daily form. Numbers are padded but not checked, hence 99:75, and text
  // that fits no form comes back trimmed.
  struct Case {
    const char* expr;
    const char* text;
  } cases[] = {
      {"", "Manual"},
      {"   ", "Manual"},
      {"* * * * *", "Every minute"},
      {"0 * * * *", "Every hour"},
      {"  0 0 * * *  ", "Daily at midnight"},
      {"0 0 * * 0", "Weekly (Sunday midnight)"},
      {"0 0 1 * *", "Monthly (1st at midnight)"},
      {"0  0 * * *", "Daily at 00:00"},
      {"30 14 * * *", "Daily at 14:30"},
      {"5 9 * * *", "Daily at 09:05"},
      {"75 99 * * *", "Daily at 99:75"},
      {"*/15 * * * *", "Every 15 minutes"},
      {"*/1 * * * *", "Every 1 minutes"},
      {"*/x * * * *", "Every x minutes"},
      {"0 */6 * * *", "Every 6 hours"},
      {"5 */2 * * *", "5 */2 * * *"},
      {"0 9 * * 1-5", "0 9 * * 1-5"},
      {" * * * * ", "* * * *"},
      {"1 2 3 4 5 6", "1 2 3 4 5 6"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DescribeCron(c.expr), c.text) << '"' << c.expr << '"';
}

TEST(Cron, ExtractSchedule) {
  // The mode must be spelled exactly. A number among the values empties the result, while a null
  // does not.
  struct Case {
    const char* config;
    const char* schedule;
  } cases[] = {
      {R"({"mode":"schedule","schedule":"  */5 * * * * "})", "*/5 * * * *"},
      {R"({"mode":"schedule"})", ""},
      {R"({"mode":"manual","schedule":"* * * * *"})", ""},
      {R"({"mode":"Schedule","schedule":"* * * * *"})", ""},
      {R"({"schedule":"* * * * *"})", ""},
      {R"({"mode":"schedule","schedule":"* * * * *","retries":3})", ""},
      {R"({"mode":"schedule","schedule":"* * * * *","x":null})", "* * * * *"},
      {R"(["mode","schedule"])", ""},
      {"not json", ""},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extractSchedule(c.config), c.schedule) << c.config;
}

}  // namespace
}  // namespace varnel::scheduler
