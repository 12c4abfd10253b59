#include "internal/base/timefmt.hpp"

#include <charconv>
#include <ctime>

#include <fmt/format.h>

namespace varnel::base {

namespace {

using namespace std::chrono;

struct Broken {
  std::tm tm{};
  long offset = 0;  // seconds east of UTC
  long nanos = 0;
};

Broken breakDown(SysTime t, bool utc) {
  auto secs = floor<seconds>(t);
  Broken b;
  b.nanos = static_cast<long>(duration_cast<nanoseconds>(t - secs).count());
  std::time_t tt = system_clock::to_time_t(secs);
  if (utc) {
    gmtime_r(&tt, &b.tm);
  } else {
    localtime_r(&tt, &b.tm);
    b.offset = b.tm.tm_gmtoff;
  }
  return b;
}

std::string offsetText(long offset) {
  if (offset == 0) return "Z";
  char sign = offset < 0 ? '-' : '+';
  long a = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, (a / 60) % 60);
}

std::string dateTime(const std::tm& tm, char sep) {
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, sep, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool readInt(std::string_view s, std::size_t pos, std::size_t len, int& out) {
  if (pos + len > s.size()) return false;
  auto [p, ec] = std::from_chars(s.data() + pos, s.data() + pos + len, out);
  return ec == std::errc() && p == s.data() + pos + len;
}

// Parses "YYYY-MM-DD?HH:MM:SS" at the front of s into UTC seconds.
bool parseDateTime(std::string_view s, char& sep, std::time_t& out) {
  int y, mo, d, h, mi, se;
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return false;
  if (!readInt(s, 0, 4, y) || !readInt(s, 5, 2, mo) || !readInt(s, 8, 2, d) ||
      !readInt(s, 11, 2, h) || !readInt(s, 14, 2, mi) || !readInt(s, 17, 2, se))
    return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return false;
  sep = s[10];
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  out = timegm(&tm);
  return true;
}

// Reads ".123456789" at pos; advances pos.
long parseFraction(std::string_view s, std::size_t& pos) {
  if (pos >= s.size() || s[pos] != '.') return 0;
  ++pos;
  long nanos = 0;
  int digits = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    if (digits < 9) {
      nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
    }
    ++pos;
  }
  for (; digits < 9; ++digits)
    nanos *= 10;
  return nanos;
}

// Whole seconds the clock holds either way of 1970, with room for a fraction above them.
constexpr std::int64_t kClockSeconds = duration_cast<seconds>(SysTime::duration::max()).count();
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

Result<SysTime> fromParts(std::string_view text, std::time_t secs, long nanos) {
  auto t = clockTime(seconds(secs), nanoseconds(nanos));
  if (!t) return failf("parsing time \"{}\": beyond the clock's range", text);
  return *t;
}

}  // namespace

std::optional<SysTime> clockTime(seconds sinceEpoch, nanoseconds fraction) {
  std::int64_t secs = sinceEpoch.count();
  if (secs > kClockSeconds || secs < -kClockSeconds) return std::nullopt;
  secs += fraction.count() / kNanosPerSecond;
  std::int64_t nanos = fraction.count() % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --secs;
  }
  if (secs >= kClockSeconds || secs < -kClockSeconds) return std::nullopt;
  return SysTime(duration_cast<SysTime::duration>(seconds(secs)) +
                 duration_cast<SysTime::duration>(nanoseconds(nanos)));
}

std::optional<SysTime> clockTime(sys_days day) {
  constexpr std::int64_t kClockDays = kClockSeconds / 86400 + 1;
  std::int64_t days = day.time_since_epoch().count();
  if (days > kClockDays || days < -kClockDays) return std::nullopt;
  return clockTime(duration_cast<seconds>(day.time_since_epoch()));
}

std::string formatSQLTime(SysTime t) {
  return dateTime(breakDown(t, true).tm, ' ');
}

std::string nowSQLTime() {
  return formatSQLTime(system_clock::now());
}

Result<SysTime> parseSQLTime(std::string_view text) {
  char sep;
  std::time_t secs;
  if (!parseDateTime(text, sep, secs) || (sep != ' ' && sep != 'T'))
    return failf("parsing time \"{}\": not a date and time", text);
  std::size_t pos = 19;
  long nanos = parseFraction(text, pos);
  if (pos < text.size() && text[pos] == 'Z') ++pos;
  if (pos != text.size()) return failf("parsing time \"{}\": extra text", text);
  return fromParts(text, secs, nanos);
}

std::string formatRFC3339(SysTime t, bool utc) {
  auto b = breakDown(t, utc);
  return dateTime(b.tm, 'T') + offsetText(b.offset);
}

std::string formatRFC3339Nano(SysTime t, bool utc) {
  auto b = breakDown(t, utc);
  std::string out = dateTime(b.tm, 'T');
  if (b.nanos != 0) {
    std::string frac = fmt::format("{:09}", b.nanos);
    while (!frac.empty() && frac.back() == '0')
      frac.pop_back();
    out += "." + frac;
  }
  return out + offsetText(b.offset);
}

Result<SysTime> parseRFC3339(std::string_view text) {
  char sep;
  std::time_t secs;
  if (!parseDateTime(text, sep, secs) || (sep != 'T' && sep != 't'))
    return failf("parsing time \"{}\" as RFC 3339: bad date and time", text);
  std::size_t pos = 19;
  long nanos = parseFraction(text, pos);
  std::string_view zone = text.substr(pos);
  long offset = 0;
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else {
    int h, m;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
        !readInt(zone, 1, 2, h) || !readInt(zone, 4, 2, m))
      return failf("parsing time \"{}\" as RFC 3339: bad zone", text);
    offset = (h * 3600L + m * 60L) * (zone[0] == '-' ? -1 : 1);
  }
  return fromParts(text, secs - offset, nanos);
}

std::string formatClock(SysTime t) {
  auto b = breakDown(t, false);
  return fmt::format("{:02}:{:02}:{:02}", b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec);
}

}  // namespace varnel::base
