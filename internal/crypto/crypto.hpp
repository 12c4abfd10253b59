#pragma once

// Sealing of stored secrets with AES-GCM under the installation's credential key.

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace varnel::crypto {

// A new credential key: 32 random bytes as 64 lower-case hex digits.
base::Result<std::string> GenerateKey();

// Base64 of nonce || ciphertext || tag under the hex key. The empty text stays empty and the
// key is then not looked at.
base::Result<std::string> Encrypt(std::string_view plain, std::string_view key);

// Opens what Encrypt sealed; the empty text stays empty.
base::Result<std::string> Decrypt(std::string_view sealed, std::string_view key);

}  // namespace varnel::crypto
