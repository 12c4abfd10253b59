#include "internal/base/random.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace varnel::base {

std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::fputs("fatal: secure random source failed\n", stderr);
      std::abort();
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

namespace {

// Byte i of a version-4 UUID drawn as the random byte c: the version and variant bits set.
unsigned char version4Byte(std::size_t i, unsigned char c) {
  if (i == 6) return (c & 0x0f) | 0x40;
  if (i == 8) return (c & 0x3f) | 0x80;
  return c;
}

// The UUID text of 16 random bytes, with the version and variant bits set. Written in place:
// a job makes one per file row.
std::string formatUUID(std::string_view random) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(36, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    auto c = version4Byte(i, static_cast<unsigned char>(random[i]));
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    out[at++] = kDigits[c >> 4];
    out[at++] = kDigits[c & 0x0f];
  }
  return out;
}

}  // namespace

std::string newUUID() {
  return formatUUID(randomBytes(16));
}

std::vector<std::string> newUUIDsAscending(std::size_t n) {
  // Sorted as bytes, which orders their texts alike, before any text is made: comparing 16
  // bytes costs a fraction of comparing 36 characters behind a pointer. The version bits are
  // set first, as they take part in the order.
  using Raw = std::array<unsigned char, 16>;
  std::vector<Raw> raw(n);
  std::string bytes = randomBytes(16 * n);
  for (std::size_t i = 0; i < n; ++i) {
    std::memcpy(raw[i].data(), bytes.data() + 16 * i, 16);
    raw[i][6] = version4Byte(6, raw[i][6]);
    raw[i][8] = version4Byte(8, raw[i][8]);
  }
  std::sort(raw.begin(), raw.end(),
            [](const Raw& a, const Raw& b) { return std::memcmp(a.data(), b.data(), 16) < 0; });
  std::vector<std::string> ids;
  ids.reserve(n);
  for (const auto& r : raw)
    ids.push_back(formatUUID(std::string_view(reinterpret_cast<const char*>(r.data()), 16)));
  return ids;
}

std::string hexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0f];
  }
  return out;
}

Result<std::string> hexDecode(std::string_view hex) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return fail("encoding/hex: odd length hex string");
  std::string out(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = val(hex[2 * i]), lo = val(hex[2 * i + 1]);
    if (hi < 0 || lo < 0)
      return failf("encoding/hex: invalid byte: U+{:04X}",
                   static_cast<unsigned char>(hi < 0 ? hex[2 * i] : hex[2 * i + 1]));
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string base64Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return fail("illegal base64 data: bad length");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    unsigned v = 0;
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        // Padding only in the last group's last two places, and nothing after it.
        if (i + 4 != text.size() || k < 2)
          return failf("illegal base64 data at input byte {}", i + k);
        ++pad;
        v <<= 6;
        continue;
      }
      if (pad > 0) return failf("illegal base64 data at input byte {}", i + k);
      auto pos = kAlphabet.find(c);
      if (pos == std::string_view::npos)
        return failf("illegal base64 data at input byte {}", i + k);
      v = (v << 6) | static_cast<unsigned>(pos);
    }
    out += static_cast<char>((v >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
    // Strict: the bits dropped by padding must be zero.
    if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0))
      return failf("illegal base64 data at input byte {}", i + 4 - pad - 1);
  }
  return out;
}

std::string sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace varnel::base
