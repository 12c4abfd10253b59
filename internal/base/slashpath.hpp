#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

// Slash paths, cleaned lexically: the form remote and relative paths take whatever the system.
namespace varnel::base {

// Lexical clean of a slash path: "a//b/../c/" -> "a/c", "" -> ".".
std::string cleanPath(std::string_view p);
// Joins the non-empty elements with "/" and cleans; "" when all are empty.
std::string joinPath(std::initializer_list<std::string_view> parts);
// Last element of a slash path ("" -> ".", "/" -> "/").
std::string baseName(std::string_view p);
// All but the last element, cleaned ("a/b" -> "a", "b" -> ".").
std::string dirName(std::string_view p);

}  // namespace varnel::base
