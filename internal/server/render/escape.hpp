#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

// The escaping helpers of the pages (mustache itself escapes only for HTML text).
namespace varnel::server {

// & < > " ' as entities: safe in HTML text and in quoted attribute values. Here and below,
// bytes that are not UTF-8 become U+FFFD.
std::string htmlEscape(std::string_view s);
// A path as HTML that may break after each "/" or "\\" (a <wbr> there), escaped as htmlEscape
// does: a long path wraps at its separators, not inside a name.
std::string htmlPathBreaks(std::string_view path);
// The inside of a JavaScript string literal: quotes, backslash, line ends, < > & and
// U+2028/2029 as escapes, so the text can neither end the string nor the script.
std::string jsStringEscape(std::string_view s);
// For a value inside an on* attribute: JS-string-escaped, then HTML-escaped.
std::string jsAttr(std::string_view s);

// Refuses a template that inserts a field unescaped ({{{x}}} or {{&x}}) unless its name ends
// in "_html", or that changes the delimiters (which would hide tags from this check).
base::Status checkTemplateEscaping(std::string_view source);

}  // namespace varnel::server
