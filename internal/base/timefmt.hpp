#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace varnel::base {

using SysTime = std::chrono::system_clock::time_point;

// UTC "YYYY-MM-DD HH:MM:SS", the form SQLite's datetime('now') writes.
std::string formatSQLTime(SysTime t);
std::string nowSQLTime();
// Reads "YYYY-MM-DD HH:MM:SS" (also with "T" and an optional "Z" or fraction) as UTC.
Result<SysTime> parseSQLTime(std::string_view text);

// RFC 3339 with whole seconds; local offset ("+02:00", "Z" when zero) unless utc.
std::string formatRFC3339(SysTime t, bool utc = false);
// RFC 3339 with nanoseconds, trailing zeros of the fraction dropped.
std::string formatRFC3339Nano(SysTime t, bool utc = false);
Result<SysTime> parseRFC3339(std::string_view text);

// "15:04:05" in local time.
std::string formatClock(SysTime t);

}  // namespace varnel::base
