/*
 * Turns a whole text into a number or nothing: one template drops an optional plus sign, lets
 * from_chars read the rest and accepts the value only if every character was used, so "12x", " 12"
 * and out-of-range texts give nothing.
 */
#include "internal/workflow/numbers.hpp"

#include <charconv>

namespace varnel::workflow {

namespace {

// from_chars takes "-" but not "+"; a "+" is dropped when no other sign follows it.
bool dropPlus(std::string_view& text) {
  if (!text.starts_with('+')) return true;
  text.remove_prefix(1);
  // "+-5" is refused here; with the plus gone, from_chars would read it as -5.
  return !text.starts_with('-');
}

template <typename T>
std::optional<T> parseWhole(std::string_view text) {
  if (!dropPlus(text) || text.empty()) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::int64_t> parseInteger(std::string_view text) {
  return parseWhole<std::int64_t>(text);
}

std::optional<double> parseNumber(std::string_view text) {
  return parseWhole<double>(text);
}

}  // namespace varnel::workflow
