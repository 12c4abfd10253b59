// The multistatus answer of a WebDAV PROPFIND, as a server sends it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/protocol/webdav.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto members = varnel::protocol::webdav::parseMultistatus(body, "/dav/");
  if (!members) return 0;
  // A member's name is one level of the tree: never a path of its own.
  for (const auto& m : *members)
    if (m.name.find('/') != std::string_view::npos && m.name != "/") __builtin_trap();
  return 0;
}
