/*
 * Turns text into forms that can stand in HTML or in a script string, and checks template source
 * for tags that would skip escaping. The text functions repair broken UTF-8 first and then walk
 * the bytes; those of longer characters match no special case, apart from U+2028 and U+2029 in
 * scripts. htmlPathBreaks and jsAttr build on htmlEscape, while checkTemplateEscaping stands apart
 * and reads templates, not values.
 */
#include "internal/server/render/escape.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/strings.hpp"

namespace varnel::server {

std::string htmlEscape(std::string_view text) {
  // Bytes that are not UTF-8 (a form field, a remote listing) show as U+FFFD.
  const std::string valid = base::toValidUtf8(text);
  std::string_view s = valid;
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string htmlPathBreaks(std::string_view path) {
  std::string out;
  // Escaping comes first, or the added <wbr> tags would be escaped too. No entity holds a slash or
  // backslash, so a break cannot split one.
  for (char c : htmlEscape(path)) {
    out += c;
    if (c == '/' || c == '\\') out += "<wbr>";
  }
  return out;
}

std::string jsStringEscape(std::string_view text) {
  const std::string valid = base::toValidUtf8(text);
  std::string_view s = valid;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned, or bytes from 0x80 up could compare as negative and pass for control characters
    // below 0x20.
    unsigned char c = static_cast<unsigned char>(s[i]);
    // U+2028 and U+2029 end a line inside older script parsers.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Skips two bytes; the loop's own ++i takes the third.
      i += 2;
      continue;
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
      case '=':
      case '`':
        out += fmt::format("\\u{:04X}", c);
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string jsAttr(std::string_view s) {
  // The browser decodes entities before it parses the script, so the JS escapes must be the inner
  // layer: it's becomes it\'s and then it\&#39;s.
  return htmlEscape(jsStringEscape(s));
}

base::Status checkTemplateEscaping(std::string_view source) {
  std::size_t pos = 0;
  while ((pos = source.find("{{", pos)) != std::string_view::npos) {
    std::string_view rest = source.substr(pos + 2);
    pos += 2;
    std::string_view name;
    if (rest.starts_with('{')) {
      name = rest.substr(1, rest.find("}}}") - 1);
    } else {
      std::string_view tag = rest.substr(0, rest.find("}}"));
      // For a tag of blanks alone find_first_not_of gives npos; min then cuts the whole tag.
      tag.remove_prefix(std::min(tag.find_first_not_of(" \t"), tag.size()));
      if (tag.starts_with('=')) return base::fail("changing the tag delimiters is not allowed");
      if (!tag.starts_with('&')) continue;
      name = tag.substr(1);
    }
    name = base::trimSpace(name);
    if (!name.ends_with("_html"))
      return base::failf("unescaped field \"{}\": only fields named *_html may use {{{{{{ }}}}}}",
                         name);
  }
  return {};
}

}  // namespace varnel::server
