/*
 * Formats byte counts, durations and progress as short texts. Stored times go through
 * parseStoredTime, which tries parseLayout with the accepted layouts, and parseLayout reads fixed
 * columns through digits. Bad input leads to a fallback text such as "0 B" or a dash and not to an
 * error, so a page can be drawn with whatever the database holds.
 */
#include "internal/server/render/format.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace varnel::server {

std::string formatBytes(std::int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double divisor = 1024;
  int unit = 0;
  // q picks the unit and divisor scales the value, so the decimals come from the full count. The
  // unit is settled before rounding: 1048575 gives q = 1023, stays in KB and prints as "1024.0
  // KB". Past TB the number just grows.
  for (std::int64_t q = bytes / 1024; q >= 1024 && unit < 3; q /= 1024) {
    divisor *= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", static_cast<double>(bytes) / divisor, kUnits[unit]);
}

std::string formatBytes(const nlohmann::json& value) {
  if (value.is_number_integer()) {
    // is_number_integer also holds for unsigned values, and those above the int64 maximum would
    // turn negative in the conversion, so they are capped.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return formatBytes(std::numeric_limits<std::int64_t>::max());
    return formatBytes(value.get<std::int64_t>());
  }
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    // The int64 range ends near 9.22e18 and casting a double outside it is undefined, so such
    // values, NaN and infinity stop here.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return "0 B";
    return formatBytes(static_cast<std::int64_t>(d));
  }
  return "0 B";
}

namespace {

// Reads exactly n decimal digits at a fixed place; no value when the text is too short or another
// character, such as a sign or blank, stands there.
std::optional<int> digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// "YYYY-MM-DD" sep "HH:MM:SS", an optional fraction, then the zone the layout allows.
enum class Zone { None, Z, ZOrOffset };

std::optional<base::SysTime> parseLayout(std::string_view s, char sep, Zone zone) {
  auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The seconds were read from columns 17 and 18, so s has at least 19 characters and these
  // indexes are in range.
  if (s[4] != '-' || s[7] != '-' || s[10] != sep || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                     std::chrono::day(static_cast<unsigned>(*day))};
  // ok() knows the month lengths and leap years, so 2026-02-30 is refused. A leap second written
  // as 60 is refused too.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  std::size_t pos = 19;
  nanoseconds fraction{0};
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    std::size_t start = ++pos;
    // The first fraction digit is worth 100,000,000 ns, so ".5" gives 500,000,000. After nine
    // digits scale is 0 and further digits are read but add nothing.
    std::int64_t scale = 100000000, ns = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
    fraction = nanoseconds(ns);
  }
  seconds offset{0};
  std::string_view rest = s.substr(pos);
  if (zone == Zone::None) {
    if (!rest.empty()) return std::nullopt;
  } else if (rest == "Z") {
  } else if (zone == Zone::ZOrOffset && rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') &&
             rest[3] == ':') {
    auto oh = digits(rest, 1, 2), om = digits(rest, 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset = hours(*oh) + minutes(*om);
    if (rest[0] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  // The offset is subtracted to reach UTC: 10:00:00+02:00 is 08:00:00Z.
  sys_seconds t = sys_days(ymd) + hours(*hour) + minutes(*minute) + seconds(*second) - offset;
  return base::clockTime(t.time_since_epoch(), fraction);
}

// Each layout must match the whole text and no two accept the same text, so the order of the
// attempts does not change the result. An offset is taken after the form with a blank, not after
// the one with "T".
std::optional<base::SysTime> parseStoredTime(std::string_view s) {
  if (auto t = parseLayout(s, 'T', Zone::Z)) return t;
  if (auto t = parseLayout(s, ' ', Zone::None)) return t;
  if (auto t = parseLayout(s, 'T', Zone::None)) return t;
  return parseLayout(s, ' ', Zone::ZOrOffset);
}

}  // namespace

std::string formatDuration(std::string_view start, std::string_view end, base::SysTime now) {
  static const std::string dash = "\u2014";
  if (start.empty()) return dash;
  auto from = parseStoredTime(start);
  if (!from) return dash;
  base::SysTime to = now;
  if (!end.empty()) {
    auto parsed = parseStoredTime(end);
    if (!parsed) return dash;
    to = *parsed;
  }
  using namespace std::chrono;
  // An end before the start counts as no time at all and shows as "<1s".
  auto elapsed = to > *from ? to - *from : base::SysTime::duration::zero();
  auto secs = duration_cast<seconds>(elapsed).count();
  if (elapsed < seconds(1)) return "<1s";
  if (secs < 60) return fmt::format("{}s", secs);
  if (secs < 3600) return fmt::format("{}m {}s", secs / 60, secs % 60);
  // Seconds are dropped from an hour on: 5459 s gives 1 h and 1859 s left, shown as "1h 30m".
  return fmt::format("{}h {}m", secs / 3600, (secs % 3600) / 60);
}

int jobProgress(std::int64_t done, std::int64_t total) {
  if (total <= 0) return 0;
  if (done >= total) return 100;
  std::int64_t percent;
  // done * 100 must fit in int64. Beyond that the division runs in long double, since a 64-bit
  // double would round 2^62 - 1 up to 2^62 and show 100 for an unfinished job.
  if (done <= std::numeric_limits<std::int64_t>::max() / 100 &&
      done >= std::numeric_limits<std::int64_t>::min() / 100) {
    percent = done * 100 / total;
  } else {
    percent = static_cast<std::int64_t>(static_cast<long double>(done) * 100 / total);
  }
  // done is below total here, so the low end is the one that could leave the range of int.
  return static_cast<int>(std::max<std::int64_t>(percent, std::numeric_limits<int>::min()));
}

}  // namespace varnel::server
