#pragma once

#include <string>
#include <string_view>

#include "internal/base/timefmt.hpp"

// Five-field schedule expressions: minute, hour, day of month, month, day of week.
namespace varnel::scheduler {

// The fields of a moment that an expression is read against.
struct CronTime {
  int minute = 0;   // 0-59
  int hour = 0;     // 0-23
  int day = 1;      // 1-31
  int month = 1;    // 1-12
  int weekday = 0;  // 0 = Sunday ... 6 = Saturday
};

// The moment in the machine's local time zone.
CronTime localCronTime(base::SysTime t);

// True when the expression has exactly five fields and each matches its value of t. A
// malformed expression never matches.
bool cronMatches(std::string_view expr, const CronTime& t);
bool cronMatches(std::string_view expr, base::SysTime t);
// Any comma-separated part of the field matches.
bool fieldMatches(std::string_view field, long long value, long long smallest, long long largest);
// One part: "*", "*/s", "a-b", "a-b/s", "n", "n/s".
bool matchPart(std::string_view part, long long value, long long smallest, long long largest);

// The plain-words text the pages show ("Every 15 minutes", "Daily at 09:05", "Manual").
std::string DescribeCron(std::string_view expr);

// The trimmed "schedule" of a trigger node's configuration when its "mode" is "schedule",
// else the empty text.
std::string extractSchedule(std::string_view config);

}  // namespace varnel::scheduler
