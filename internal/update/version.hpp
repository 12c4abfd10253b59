#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace varnel::update {

// The version without one leading lower-case "v": what pages show after their own "v".
std::string_view withoutV(std::string_view version);

// major, minor, patch of "v1.3.0-rc1": one leading "v" dropped, cut at the first "-", the
// first three "."-pieces read as decimal (an unreadable or missing piece is 0).
std::array<std::int64_t, 3> parseVersion(std::string_view text);

// Whether candidate names a later release than current; equal is not newer.
bool isNewer(std::string_view candidate, std::string_view current);

}  // namespace varnel::update
