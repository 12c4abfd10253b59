// The multistatus answer of a WebDAV PROPFIND, as a server sends it: whole, and in pieces as it
// arrives (their length follows from the answer's), which must parse as the whole does.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/protocol/webdav.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace webdav = varnel::protocol::webdav;
  const std::size_t piece = 1 + size % 64;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto members = webdav::parseMultistatus(body, "/dav/");
  webdav::MultistatusParser parser("/dav/");
  bool fed = true;
  for (std::size_t at = 0; fed && at < body.size(); at += piece)
    fed = static_cast<bool>(parser.feed(body.substr(at, std::min(piece, body.size() - at))));
  auto inPieces = fed ? parser.finish() : members;
  if (static_cast<bool>(inPieces) != static_cast<bool>(members)) __builtin_trap();
  if (!members) return 0;
  if (inPieces->size() != members->size()) __builtin_trap();
  // A member's name is one level of the tree: never a path of its own.
  for (const auto& m : *members)
    if (m.name.find('/') != std::string_view::npos && m.name != "/") __builtin_trap();
  return 0;
}
