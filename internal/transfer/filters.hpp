#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/timefmt.hpp"

// A pair's filters: name patterns and a modification-date window, parsed from the pair's texts
// and applied to each listed file by the scan.
namespace varnel::transfer {

struct FilterConfig {
  std::vector<std::string> IncludePatterns;
  std::vector<std::string> ExcludePatterns;
  // Midnight UTC at the start of the given day; unset when absent or unparsable.
  std::optional<base::SysTime> DateAfter;
  std::optional<base::SysTime> DateBefore;
};

struct Verdict {
  bool Include = true;
  std::string Reason;
};

// A filter date as a browser's date field sends it, "YYYY-MM-DD": midnight UTC at the start of
// that day. Any other text is no date (none, and no error: the filter stays unset); a day the
// clock cannot hold is an error, which the pair form shows and a stored pair reads as unset.
base::Result<std::optional<base::SysTime>> parseFilterDate(std::string_view text);
// The days a filter date may name.
inline constexpr std::string_view kFirstFilterDate = "1677-09-22";
inline constexpr std::string_view kLastFilterDate = "2262-04-11";

// The pair's four filter texts; none when no filter is set.
std::optional<FilterConfig> ParseFilterConfig(std::string_view include, std::string_view exclude,
                                              std::string_view dateAfter,
                                              std::string_view dateBefore);

// The pattern against the file name, then against every element of the path.
bool matchesPattern(std::string_view pattern, std::string_view relPath);
// File-name pattern match of one element: "*", "?", "[a-z]", "[^...]"; no escape character;
// a malformed pattern matches nothing.
bool matchElement(std::string_view pattern, std::string_view name);

Verdict shouldInclude(std::string_view relPath, base::SysTime modTime,
                      const std::optional<FilterConfig>& filters);

}  // namespace varnel::transfer
