#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace varnel::workflow {

// The whole text as a decimal integer with an optional sign, or nothing.
std::optional<std::int64_t> parseInteger(std::string_view text);
// The whole text as a 64-bit floating-point number, or nothing.
std::optional<double> parseNumber(std::string_view text);

}  // namespace varnel::workflow
