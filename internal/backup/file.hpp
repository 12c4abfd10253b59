#pragma once

// The backup file: "VRNLBKUP", a format version byte, a 16-byte salt, a 12-byte nonce, then
// the document sealed with AES-256-GCM (16-byte tag at the end, no additional data) under an
// Argon2id key from the passphrase.

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace varnel::backup {

inline constexpr std::string_view kMagic = "VRNLBKUP";
inline constexpr unsigned kFormatVersion = 1;
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kHeaderSize = 8 + 1 + kSaltSize + kNonceSize;  // 37
inline constexpr std::size_t kMinPassphrase = 8;                            // bytes
inline constexpr std::string_view kFileExtension = ".varnel-backup";

// "passphrase must be at least 8 characters" when it is shorter than 8 bytes.
base::Status CheckPassphrase(std::string_view passphrase);

base::Result<std::string> Encrypt(std::string_view document, std::string_view passphrase);
// Checks passphrase, size, magic and version byte in that order, then opens the document.
base::Result<std::string> Decrypt(std::string_view file, std::string_view passphrase);

}  // namespace varnel::backup
