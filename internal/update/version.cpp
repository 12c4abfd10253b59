/*
 * Orders release versions by their first three numbers, ignoring pre-release suffixes.
 */
#include "internal/update/version.hpp"

#include <charconv>

namespace varnel::update {

namespace {

// Decimal with an optional "+", as the manifest's publisher writes them; anything else is 0.
std::int64_t piece(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole piece must be consumed: "3x" stops at the "x" and gives 0, as does a number too
  // large for 64 bits.
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return 0;
  return n;
}

}  // namespace

std::string_view withoutV(std::string_view version) {
  if (version.starts_with('v')) version.remove_prefix(1);
  return version;
}

std::array<std::int64_t, 3> parseVersion(std::string_view text) {
  text = withoutV(text);
  text = text.substr(0, text.find('-'));
  std::array<std::int64_t, 3> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto dot = text.find('.');
    out[i] = piece(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

bool isNewer(std::string_view candidate, std::string_view current) {
  // Arrays compare from the first element on, so 1.10.0 beats 1.9.9 because 10 > 9 decides before
  // the patch is looked at.
  return parseVersion(candidate) > parseVersion(current);
}

}  // namespace varnel::update
