// Query strings and urlencoded bodies, and the path-segment escapes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/http/form.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto values = varnel::http::parseQuery(text);
  for (const auto& [name, value] : values.pairs()) {
    (void)values.all(name);
    // What is escaped reads back as it was.
    auto segment = varnel::http::unescapePathSegment(varnel::http::escapePathSegment(value));
    if (!segment || *segment != value) __builtin_trap();
    auto again = varnel::http::parseQuery("v=" + varnel::http::escapeQuery(value));
    if (again.get("v") != value) __builtin_trap();
  }
  (void)varnel::http::unescapePathSegment(text);
  return 0;
}
