#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace varnel::server {

// A page number every pager can compute with: at least 1, and at most the last page whose
// rows still have 64-bit positions, so per_page * page and the "Showing a–b" bounds never
// overflow. per_page is already at least 1.
inline std::int64_t clampPage(std::int64_t page, std::int64_t perPage) {
  const std::int64_t last = std::numeric_limits<std::int64_t>::max() / perPage;
  return std::clamp<std::int64_t>(page, 1, last);
}

}  // namespace varnel::server
