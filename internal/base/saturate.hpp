#pragma once

#include <cstdint>
#include <limits>

namespace varnel::base {

// a + b, held at the int64 range's end instead of wrapping: a total of sizes that peers or
// stored rows gave (two files of the largest size) reads as the largest total, never as a
// small or negative one.
inline std::int64_t addSaturating(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

}  // namespace varnel::base
