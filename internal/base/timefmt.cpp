/*
 * Converts between clock times or durations and their text forms. Formatting splits a time into
 * calendar fields, zone offset and nanoseconds, then joins the pieces. Both time parsers read a
 * fixed 19-character date and time, an optional fraction and their own zone form, and end in
 * clockTime, which does the range check. Durations are summed from number and unit pairs when read
 * and split by division when written. The functions keep no state between calls, but local-time
 * output depends on the process's time zone.
 */
#include "internal/base/timefmt.hpp"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <ctime>

#include <fmt/format.h>

#include "internal/base/strings.hpp"
#include "internal/base/time_source.hpp"

namespace varnel::base {

namespace {

using namespace std::chrono;

// offset stays 0 for UTC, which offsetText writes as "Z".
struct Broken {
  std::tm tm{};
  long offset = 0;  // seconds east of UTC
  long nanos = 0;
};

Broken breakDown(SysTime t, bool utc) {
  // floor, not a cast toward zero, keeps the fraction from going negative before 1970: -0.5 s
  // becomes second -1 plus 500000000 ns.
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
  // An offset of -12600 gives "-03:30": the sign is taken off first so that both divisions work on
  // a positive number.
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, (a / 60) % 60);
}

std::string dateTime(const std::tm& tm, char sep) {
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, sep, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool readInt(std::string_view s, std::size_t pos, std::size_t len, int& out) {
  if (pos + len > s.size()) return false;
  auto [p, ec] = std::from_chars(s.data() + pos, s.data() + pos + len, out);
  // The number must fill all len characters: "1:" is refused, not read as 1.
  return ec == std::errc() && p == s.data() + pos + len;
}

// Parses "YYYY-MM-DD?HH:MM:SS" at the front of s into UTC seconds.
bool parseDateTime(std::string_view s, char& sep, std::time_t& out) {
  int y, mo, d, h, mi, se;
  // The length is tested first, so the fixed positions read below exist.
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return false;
  if (!readInt(s, 0, 4, y) || !readInt(s, 5, 2, mo) || !readInt(s, 8, 2, d) ||
      !readInt(s, 11, 2, h) || !readInt(s, 14, 2, mi) || !readInt(s, 17, 2, se))
    return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return false;
  // The separator goes back to the caller, as SQL and RFC 3339 texts allow different ones.
  sep = s[10];
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // timegm takes the fields as UTC, whatever the local zone, and carries a second of 60 into the
  // next minute.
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
    // Digits after the ninth are below a nanosecond: they are dropped but still stepped over, so
    // pos ends at the zone.
    if (digits < 9) {
      nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
    }
    ++pos;
  }
  // Scales a short fraction up to nanoseconds: ".5" has read 5 after one digit, and eight more
  // zeros make it 500000000.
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

// Brings the fraction into 0 to 999999999 ns, moving whole seconds into secs, and builds the time
// only when the sum is in range.
std::optional<SysTime> clockTime(seconds sinceEpoch, nanoseconds fraction) {
  std::int64_t secs = sinceEpoch.count();
  // Has to come before the addition below, which could overflow with an extreme sinceEpoch.
  if (secs > kClockSeconds || secs < -kClockSeconds) return std::nullopt;
  secs += fraction.count() / kNanosPerSecond;
  std::int64_t nanos = fraction.count() % kNanosPerSecond;
  // Borrows a second for a negative remainder: 1 s and -1 ns become 0 s and 999999999 ns.
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --secs;
  }
  // The upper end is exclusive because the clock holds only part of second 9223372036. The lower
  // end is inclusive, since a fraction moves the time up, back toward the range.
  if (secs >= kClockSeconds || secs < -kClockSeconds) return std::nullopt;
  return SysTime(duration_cast<SysTime::duration>(seconds(secs)) +
                 duration_cast<SysTime::duration>(nanoseconds(nanos)));
}

std::optional<SysTime> clockTime(sys_days day) {
  constexpr std::int64_t kClockDays = kClockSeconds / 86400 + 1;
  std::int64_t days = day.time_since_epoch().count();
  // Limits the days before they are multiplied into seconds, which could overflow. The bound of
  // 106752 is rounded up by a day; clockTime then makes the exact check.
  if (days > kClockDays || days < -kClockDays) return std::nullopt;
  return clockTime(duration_cast<seconds>(day.time_since_epoch()));
}

std::string formatSQLTime(SysTime t) {
  return dateTime(breakDown(t, true).tm, ' ');
}

std::string nowSQLTime() {
  return formatSQLTime(systemNow());
}

Result<SysTime> parseSQLTime(std::string_view text) {
  char sep;
  std::time_t secs;
  if (!parseDateTime(text, sep, secs) || (sep != ' ' && sep != 'T'))
    return failf("parsing time \"{}\": not a date and time", text);
  std::size_t pos = 19;
  long nanos = parseFraction(text, pos);
  if (pos < text.size() && text[pos] == 'Z') ++pos;
  // Only a fraction and then one "Z" may follow the 19 characters, so a numeric offset is refused
  // here.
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
    // Padding to nine digits keeps the place value: 120000000 ns is cut to ".12", and 5 ns becomes
    // ".000000005". The nonzero check above means a digit remains.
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
    // Anything but "Z" must be six characters, tested before the indexes are used; a missing zone
    // is an error too.
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
        !readInt(zone, 1, 2, h) || !readInt(zone, 4, 2, m))
      return failf("parsing time \"{}\" as RFC 3339: bad zone", text);
    offset = (h * 3600L + m * 60L) * (zone[0] == '-' ? -1 : 1);
  }
  // Local time minus offset is UTC: 15:05:09+02:00 less 7200 seconds is 13:05:09.
  return fromParts(text, secs - offset, nanos);
}

std::string formatClock(SysTime t) {
  auto b = breakDown(t, false);
  return fmt::format("{:02}:{:02}:{:02}", b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec);
}

std::optional<int> clockMinutes(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return 0;
  // An unreadable part counts as 0; a number too long for 64 bits is outside the clock.
  auto part = [](std::string_view p) -> std::optional<std::int64_t> {
    auto n = parseDecimal(p);
    if (n) return *n;
    if (n.error() == std::errc::result_out_of_range) return std::nullopt;
    return 0;
  };
  auto hours = part(text.substr(0, colon));
  // Everything after the first ":" is the minutes part, so "12:30:45" leaves "30:45", which is no
  // number and counts as 0, giving 720.
  auto minutes = part(text.substr(colon + 1));
  // Bounding both parts first keeps the product below small enough for int.
  if (!hours || !minutes || *hours < 0 || *minutes < 0 || *minutes > 59 || *hours > 24)
    return std::nullopt;
  auto total = static_cast<int>(*hours * 60 + *minutes);
  // Hour 24 passed the check above, so this is what lets 24:00 (1440) through and stops 24:01
  // (1441).
  if (total > 24 * 60) return std::nullopt;
  return total;
}

namespace {

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xc2\xb5s", 1000},  // U+00B5 micro sign
    {"\xce\xbcs", 1000},  // U+03BC Greek mu
    {"ms", 1000000},
    {"s", 1000000000ULL},
    {"m", 60 * 1000000000ULL},
    {"h", 3600 * 1000000000ULL},
};

// Go's fractional formatting: v in units of 10^prec, trailing zeros dropped.
std::string fracText(std::uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int d = static_cast<int>(v % 10);
    // Digits come off from the right and are kept from the first nonzero one on: 1500 with prec 3
    // skips two zeros, keeps 5 and leaves 1, giving "1.5".
    print = print || d != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + d));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (print) out += "." + digits;
  return out;
}

}  // namespace

// Each round of the loop takes one number and its unit off the front and adds their product, so
// "1h30m" is 3600 s plus 1800 s. The sign is read once and covers the whole sum.
Result<nanoseconds> parseDuration(std::string_view text) {
  auto invalid = [&] { return failf("time: invalid duration {}", quote(text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, also with a sign before it.
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    std::uint64_t whole = 0;
    bool digits = false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      // Checked before the step, which could pass 64 bits and wrap.
      if (whole > (1ULL << 63) / 10) return invalid();
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      // The check above leaves whole at most 9223372036854775809 here, which still fits the
      // unsigned type and can be compared.
      if (whole > (1ULL << 63)) return invalid();
      digits = true;
      ++i;
    }
    long double frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        scale *= 10;
        frac += static_cast<long double>(s[i] - '0') / scale;
        digits = true;
        ++i;
      }
    }
    // A digit on either side of the point is enough: "1.s" and ".5s" pass, ".s" does not.
    if (!digits) return invalid();
    // The unit runs to the next digit or point and must match a name entirely, so "ms" is not
    // taken for "m" and the space in "5 m" makes the unit unknown.
    std::size_t u = i;
    while (u < s.size() && s[u] != '.' && !std::isdigit(static_cast<unsigned char>(s[u])))
      ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return failf("time: missing unit in duration {}", quote(text));
    const Unit* found = nullptr;
    for (const auto& k : kUnits)
      if (k.name == unit) found = &k;
    if (!found) return failf("time: unknown unit {} in duration {}", quote(unit), quote(text));
    total += (static_cast<long double>(whole) + frac) * static_cast<long double>(found->nanos);
    // Tested after each term and on the magnitude, before the sign is applied.
    if (total > 9.223372036854775807e18L) return invalid();
    s.remove_prefix(u);
  }
  // The cast drops what is below a nanosecond: "1.5ns" gives 1.
  auto n = static_cast<std::int64_t>(total);
  return nanoseconds(neg ? -n : n);
}

std::string formatDuration(nanoseconds d) {
  auto count = d.count();
  bool neg = count < 0;
  // The lowest 64-bit value has no positive counterpart, so 1 is added before negating and again
  // afterwards in unsigned arithmetic.
  std::uint64_t u =
      neg ? static_cast<std::uint64_t>(-(count + 1)) + 1 : static_cast<std::uint64_t>(count);
  std::string out;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      out = fracText(u, 3) + "\xc2\xb5s";
    } else {
      out = fracText(u, 6) + "ms";
    }
  } else {
    // 90 s splits into 30 s and 1 minute, giving "1m30s". Once there are hours, zero minutes are
    // written too, as in "1h0m3s"; hours are the largest unit.
    std::uint64_t secsNanos = u % 60000000000ULL;
    std::uint64_t mins = u / 60000000000ULL;
    out = fracText(secsNanos, 9) + "s";
    if (mins > 0) {
      std::uint64_t hours = mins / 60;
      out = std::to_string(mins % 60) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string formatWholeSeconds(nanoseconds d, SecondsRounding rounding) {
  if (rounding == SecondsRounding::Truncate) return formatDuration(duration_cast<seconds>(d));
  constexpr nanoseconds kHalf = milliseconds(500);
  // Negative values are rounded as their magnitude, then negated: -2500 ms becomes 3000 ms, then
  // -3 s. Flooring -2500 + 500 directly would give -2.
  return formatDuration(d >= d.zero() ? floor<seconds>(d + kHalf) : -floor<seconds>(-d + kHalf));
}

}  // namespace varnel::base
