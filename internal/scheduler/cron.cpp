/*
 * Tests moments against five-field expressions, words them for display and pulls them out of JSON
 * configuration. A match narrows step by step: the expression splits on whitespace, each field on
 * commas, and each part becomes a start, end and step checked against one number. Parsing failures
 * travel back as a plain non-match or as empty or unchanged text, not as exceptions. Nothing is
 * cached, so an expression is parsed anew on each call.
 */
#include "internal/scheduler/cron.hpp"

#include <cctype>
#include <ctime>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/strings.hpp"

namespace varnel::scheduler {

namespace {

// A decimal integer with an optional sign, leading zeros allowed; nothing on overflow.
std::optional<long long> parseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  unsigned long long v = 0;
  // The negative range reaches one further than the positive, so "-9223372036854775808" still
  // parses.
  const unsigned long long limit =
      static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + (negative ? 1 : 0);
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned digit = static_cast<unsigned>(c - '0');
    // Tests v * 10 + digit > limit without computing it, since the product itself could wrap.
    if (v > (limit - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  // The smallest value is returned directly because its magnitude does not fit in a positive long
  // long to be negated.
  if (negative)
    return v == limit ? std::numeric_limits<long long>::min() : -static_cast<long long>(v);
  return static_cast<long long>(v);
}

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
      ++i;
    std::size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i])))
      ++i;
    if (i > start) fields.push_back(s.substr(start, i - start));
  }
  return fields;
}

}  // namespace

bool matchPart(std::string_view part, long long value, long long smallest, long long largest) {
  long long step = 1;
  std::string_view base = part;
  // The step is cut off first so the rest can be read alike with or without it. A step below 1 is
  // refused, which also keeps the modulo below from dividing by zero.
  if (auto slash = part.find('/'); slash != std::string_view::npos) {
    auto s = parseInt(part.substr(slash + 1));
    if (!s || *s < 1) return false;
    step = *s;
    base = part.substr(0, slash);
  }
  long long start, end;
  if (base == "*") {
    start = smallest;
    end = largest;
  } else if (auto dash = base.find('-'); dash == std::string_view::npos) {
    auto n = parseInt(base);
    if (!n) return false;
    if (step == 1) return value == *n;
    start = *n;
    // A lone number with a step runs to the end of the field: minute "5/20" matches 5, 25 and 45.
    end = largest;
  } else {
    auto a = parseInt(base.substr(0, dash));
    auto b = parseInt(base.substr(dash + 1));
    if (!a || !b) return false;
    start = *a;
    end = *b;
  }
  // Arithmetic instead of a walk, so a huge range costs nothing.
  if (value < start || value > end) return false;
  // Steps count from start, not from zero: "10-40/15" accepts 25 because (25 - 10) % 15 is 0.
  // Unsigned subtraction keeps the distance right even where a signed one would overflow.
  return (static_cast<unsigned long long>(value) - static_cast<unsigned long long>(start)) %
             static_cast<unsigned long long>(step) ==
         0;
}

bool fieldMatches(std::string_view field, long long value, long long smallest, long long largest) {
  while (true) {
    auto comma = field.find(',');
    if (matchPart(base::trimSpace(field.substr(0, comma)), value, smallest, largest)) return true;
    if (comma == std::string_view::npos) return false;
    field.remove_prefix(comma + 1);
  }
}

bool cronMatches(std::string_view expr, const CronTime& t) {
  auto f = splitFields(expr);
  if (f.size() != 5) return false;
  // All five must hold, day of month and weekday included, so "0 0 13 * 5" matches only on a
  // Friday the 13th.
  return fieldMatches(f[0], t.minute, 0, 59) && fieldMatches(f[1], t.hour, 0, 23) &&
         fieldMatches(f[2], t.day, 1, 31) && fieldMatches(f[3], t.month, 1, 12) &&
         fieldMatches(f[4], t.weekday, 0, 6);
}

CronTime localCronTime(base::SysTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // tm_mon counts from 0, while expressions count months from 1.
  return {tm.tm_min, tm.tm_hour, tm.tm_mday, tm.tm_mon + 1, tm.tm_wday};
}

bool cronMatches(std::string_view expr, base::SysTime t) {
  return cronMatches(expr, localCronTime(t));
}

std::string DescribeCron(std::string_view expr) {
  std::string_view trimmed = base::trimSpace(expr);
  if (trimmed.empty()) return "Manual";
  auto f = splitFields(trimmed);
  if (f.size() != 5) return std::string(trimmed);
  static constexpr std::pair<std::string_view, std::string_view> kFixed[] = {
      {"* * * * *", "Every minute"},
      {"0 * * * *", "Every hour"},
      {"0 0 * * *", "Daily at midnight"},
      {"0 0 * * 0", "Weekly (Sunday midnight)"},
      {"0 0 1 * *", "Monthly (1st at midnight)"},
  };
  // The comparison is on exact text, so "0  0 * * *" with two spaces misses the table and becomes
  // "Daily at 00:00" further down.
  for (auto [e, text] : kFixed)
    if (trimmed == e) return std::string(text);
  bool restAny = f[2] == "*" && f[3] == "*" && f[4] == "*";
  if (restAny && f[1] == "*" && f[0].starts_with("*/"))
    return fmt::format("Every {} minutes", f[0].substr(2));
  if (restAny && f[0] == "0" && f[1].starts_with("*/"))
    return fmt::format("Every {} hours", f[1].substr(2));
  if (restAny) {
    auto minute = parseInt(f[0]);
    auto hour = parseInt(f[1]);
    // Lists and ranges fail parseInt, so "0 9-17 * * *" is shown as written.
    if (minute && hour) return fmt::format("Daily at {:02d}:{:02d}", *hour, *minute);
  }
  return std::string(trimmed);
}

std::string extractSchedule(std::string_view config) {
  auto doc = nlohmann::json::parse(config, nullptr, /*allow_exceptions=*/false);
  // A JSON null passes here, has no items and ends as the empty text through the mode check.
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) return {};
  std::string mode, schedule;
  for (const auto& [key, value] : doc.items()) {
    // A null decodes as the empty text; any other non-text fails the whole decoding.
    if (!value.is_string() && !value.is_null()) return {};
    if (key == "mode") mode = value.is_string() ? value.get<std::string>() : "";
    if (key == "schedule") schedule = value.is_string() ? value.get<std::string>() : "";
  }
  if (mode != "schedule") return {};
  return std::string(base::trimSpace(schedule));
}

}  // namespace varnel::scheduler
