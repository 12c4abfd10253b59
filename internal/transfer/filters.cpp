/*
 * Turns a pair's filter texts into a FilterConfig and judges listed files against it, one path and
 * time per call. Parsing is lenient: blank patterns and unusable dates drop out, and if nothing is
 * left there is no config and every file passes. A refused file gets a reason that names the
 * pattern or the dates.
 */
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "internal/base/strings.hpp"
#include "internal/transfer/filters.hpp"

namespace varnel::transfer {

namespace {

// Items are trimmed and empty ones dropped: "*.txt, ,b" gives "*.txt" and "b".
std::vector<std::string> splitPatterns(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    // Without a further comma the count is npos - start, which substr cuts to the rest of the
    // text.
    auto item = base::trimSpace(text.substr(start, comma - start));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// An empty text passes too; the caller hands in slices of fixed length.
bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Needs digits only, and few enough for an int; the longest slice here is a year's four.
int number(std::string_view s) {
  int n = 0;
  for (char c : s)
    n = n * 10 + (c - '0');
  return n;
}

// Dates in UTC: a listing's time carries no zone, and the cut-offs are UTC days.
std::string dayText(base::SysTime t) {
  std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(t)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()),
                     static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace

base::Result<std::optional<base::SysTime>> parseFilterDate(std::string_view s) {
  // The length is tested first, which makes the two index reads valid.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto y = s.substr(0, 4), m = s.substr(5, 2), d = s.substr(8, 2);
  if (!digits(y) || !digits(m) || !digits(d)) return std::nullopt;
  std::chrono::year_month_day day{std::chrono::year(number(y)),
                                  std::chrono::month(static_cast<unsigned>(number(m))),
                                  std::chrono::day(static_cast<unsigned>(number(d)))};
  // Digits alone are not enough: 2023-02-30 has the right form but is no calendar day.
  if (!day.ok()) return std::nullopt;
  auto t = base::clockTime(std::chrono::sys_days(day));
  if (!t) return base::failf("date {} is beyond the clock's range", s);
  return t;
}

std::optional<FilterConfig> ParseFilterConfig(std::string_view include, std::string_view exclude,
                                              std::string_view dateAfter,
                                              std::string_view dateBefore) {
  FilterConfig f;
  f.IncludePatterns = splitPatterns(include);
  f.ExcludePatterns = splitPatterns(exclude);
  // value_or turns a date beyond the clock's range into an unset bound.
  if (!dateAfter.empty()) f.DateAfter = parseFilterDate(dateAfter).value_or(std::nullopt);
  if (!dateBefore.empty()) f.DateBefore = parseFilterDate(dateBefore).value_or(std::nullopt);
  if (f.IncludePatterns.empty() && f.ExcludePatterns.empty() && !f.DateAfter && !f.DateBefore)
    return std::nullopt;
  return f;
}

// One matching include pattern is enough, but an exclude pattern that matches as well still
// refuses the file.
Verdict shouldInclude(std::string_view relPath, base::SysTime modTime,
                      const std::optional<FilterConfig>& filters) {
  if (!filters) return {};
  const auto& f = *filters;
  auto matches = [&](const std::string& p) { return matchesPattern(p, relPath); };
  if (!f.IncludePatterns.empty() &&
      std::none_of(f.IncludePatterns.begin(), f.IncludePatterns.end(), matches))
    return {false, fmt::format("does not match include filter ({})", joined(f.IncludePatterns))};
  for (const auto& p : f.ExcludePatterns)
    if (matches(p)) return {false, fmt::format("matches exclude filter: {}", p)};
  // A zero time means the date is unknown: the window is skipped, though the patterns above have
  // already been applied.
  if (modTime == base::SysTime{}) return {};
  if (f.DateAfter && modTime < *f.DateAfter)
    return {false,
            fmt::format("modified {}, before cutoff {}", dayText(modTime), dayText(*f.DateAfter))};
  // The bound is an instant, not a whole day: with DateBefore 2024-05-10, a file from 00:00:00 UTC
  // that day passes and one from 00:00:01 does not.
  if (f.DateBefore && modTime > *f.DateBefore)
    return {false,
            fmt::format("modified {}, after cutoff {}", dayText(modTime), dayText(*f.DateBefore))};
  return {};
}

}  // namespace varnel::transfer
