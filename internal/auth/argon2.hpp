#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace varnel::auth {

struct Argon2Params {
  std::uint32_t Memory = 0;  // KiB
  std::uint32_t Time = 0;    // passes
  std::uint8_t Threads = 0;  // lanes
  std::uint32_t KeyLen = 0;
  std::uint32_t SaltLen = 0;
};

// 64 MiB, 3 passes, 4 lanes, 32-byte key, 16-byte salt.
const Argon2Params& DefaultParams();

// "$argon2id$v=19$m=65536,t=3,p=4$<salt>$<key>" with unpadded standard Base64.
base::Result<std::string> HashPassword(std::string_view password,
                                       const Argon2Params& params = DefaultParams());
// Whether the password matches; an error when the stored text cannot be decoded. A stored
// cost above four times the one this server writes (written), or a zero cost, never
// verifies and costs nothing: a row cannot make a sign-in take the machine's memory or hours.
base::Result<bool> VerifyPassword(std::string_view password, std::string_view encoded,
                                  const Argon2Params& written = DefaultParams());
base::Status ValidatePasswordStrength(std::string_view password);

struct DecodedHash {
  Argon2Params params;
  std::string salt;
  std::string key;
};
base::Result<DecodedHash> decodeHash(std::string_view encoded);

}  // namespace varnel::auth
