/*
 * Writes JSON values as one line of text that can stand inside HTML: the library dumps the value,
 * then one pass over the dump swaps the risky characters for escapes.
 */
#include "internal/base/json.hpp"

#include <nlohmann/json.hpp>

namespace varnel::base {

namespace {

// Outside strings JSON never holds these bytes, so escaping the dumped text is exact.
std::string escapeForHtml(const std::string& dumped) {
  std::string out;
  out.reserve(dumped.size() + 16);
  for (std::size_t i = 0; i < dumped.size(); ++i) {
    char c = dumped[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < dumped.size() && dumped[i + 1] == '\x80' &&
               (dumped[i + 2] == '\xa8' || dumped[i + 2] == '\xa9')) {
      // U+2028 is e2 80 a8 and U+2029 is e2 80 a9; other characters that start with e2 are copied
      // byte by byte.
      out += dumped[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

template <typename J>
std::string dump(const J& value) {
  // Without the replace handler dump throws on invalid UTF-8.
  return escapeForHtml(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

std::string encodeJson(const nlohmann::ordered_json& value) {
  return dump(value) + "\n";
}
std::string encodeJson(const nlohmann::json& value) {
  return dump(value) + "\n";
}
std::string encodeJsonCompact(const nlohmann::ordered_json& value) {
  return dump(value);
}

}  // namespace varnel::base
