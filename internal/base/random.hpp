#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace varnel::base {

// Bytes from the operating system's secure source; aborts when it fails (nothing can be
// safely made without it).
std::string randomBytes(std::size_t n);
// A random version-4 UUID in its 36-character lower-case form.
std::string newUUID();
// n new random version-4 UUIDs in ascending order of their text.
std::vector<std::string> newUUIDsAscending(std::size_t n);

std::string hexEncode(std::string_view bytes);
Result<std::string> hexDecode(std::string_view hex);
// Standard Base64 with padding; decoding is strict (no white space, exact padding).
std::string base64Encode(std::string_view bytes);
Result<std::string> base64Decode(std::string_view text);
std::string sha256(std::string_view data);  // raw 32 bytes
// Compares in time that depends only on the lengths.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace varnel::base
