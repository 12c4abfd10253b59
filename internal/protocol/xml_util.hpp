#pragma once

// Small XML helpers for S3 and WebDAV answers: elements are matched by local name, so any
// namespace prefix ("D:", "lp1:", none) is accepted.

#include <pugixml.hpp>

#include <string>
#include <string_view>

namespace varnel::protocol::xml {

// A name without its namespace prefix ("D:href" -> "href").
inline std::string_view localName(std::string_view name) {
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

inline std::string_view localName(const pugi::xml_node& n) {
  return localName(std::string_view(n.name()));
}

// The first child element with that local name (an empty node when there is none).
inline pugi::xml_node child(const pugi::xml_node& n, std::string_view name) {
  for (auto c : n.children())
    if (c.type() == pugi::node_element && localName(c) == name) return c;
  return {};
}

// The text of the child element with that local name ("" when absent).
inline std::string childText(const pugi::xml_node& n, std::string_view name) {
  return child(n, name).child_value();
}

// Calls fn for every child element with that local name.
template <typename Fn>
void eachChild(const pugi::xml_node& n, std::string_view name, Fn&& fn) {
  for (auto c : n.children())
    if (c.type() == pugi::node_element && localName(c) == name) fn(c);
}

}  // namespace varnel::protocol::xml
