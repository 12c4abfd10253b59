#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>

namespace varnel::server {

// A page number every pager can compute with: at least 1, and at most the last page whose
// rows still have 64-bit positions, so per_page * page and the "Showing a–b" bounds never
// overflow. per_page is already at least 1.
inline std::int64_t clampPage(std::int64_t page, std::int64_t perPage) {
  const std::int64_t last = std::numeric_limits<std::int64_t>::max() / perPage;
  return std::clamp<std::int64_t>(page, 1, last);
}

// The last page of total rows, at least 1: a page asked for beyond it shows the last rows
// rather than a range past the end.
inline std::int64_t lastPage(std::int64_t total, std::int64_t perPage) {
  return std::max<std::int64_t>(1, total / perPage + (total % perPage != 0 ? 1 : 0));
}

// A decimal whole number of a query ("+" allowed, as a typed reader takes it); 0 when absent
// or unparsable, which every pager reads as "use the default".
inline std::int64_t queryNumber(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return 0;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

}  // namespace varnel::server
