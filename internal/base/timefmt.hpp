#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace varnel::base {

using SysTime = std::chrono::system_clock::time_point;

// The clock counts nanoseconds in 64 bits, so it holds the times from 1677-09-21 to
// 2262-04-11. Every time read from a peer, a form or a stored text becomes a clock time here:
// one the clock cannot hold gives none, never a wrapped value.
std::optional<SysTime> clockTime(std::chrono::seconds sinceEpoch,
                                 std::chrono::nanoseconds fraction = {});
// Midnight UTC at the start of the day.
std::optional<SysTime> clockTime(std::chrono::sys_days day);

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

// A time of day of a rule ("09:30", "9:5") as minutes after midnight: the text split at the
// first ":", each part a decimal number. A text without ":" or a part that is no number
// counts as 0 ("noon", "x:30" gives 30). None when a part is a number outside the clock:
// hours or minutes below 0, minutes above 59, or a time past 24:00 (the end of the day, so
// that 00:00 to 24:00 covers a whole day).
std::optional<int> clockMinutes(std::string_view text);
// What a form says of a time for which clockMinutes gives none, after the field's name.
inline constexpr std::string_view kOutsideTheDay = "must be a time from 00:00 to 24:00";

// "90m", "1h30m", "1.5s", "300ms", "-2h"; error `time: invalid duration "x"`. A number
// that does not fit the clock's 64 bits makes the text no duration, never a wrapped one.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);
// "1h30m0s", "1m30s", "1.5s", "300ms", "0s".
std::string formatDuration(std::chrono::nanoseconds d);

// How a duration becomes whole seconds: cut toward zero, or to the nearest second with halves
// away from zero.
enum class SecondsRounding { Truncate, Nearest };
// formatDuration of the whole seconds: "0s", "45s", "2m5s", "1h0m3s".
std::string formatWholeSeconds(std::chrono::nanoseconds d, SecondsRounding rounding);

}  // namespace varnel::base
