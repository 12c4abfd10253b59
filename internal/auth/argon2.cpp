/*
 * Turns passwords into self-describing Argon2id texts and checks passwords against them. Hashing
 * draws a new salt, derives a key and writes cost, salt and key into one string; verifying splits
 * that string, bounds its cost, derives again with the stored salt and cost, and compares. Because
 * the cost travels with each hash, the defaults can change while hashes within the bound still
 * verify. The functions here share no mutable state.
 */
#include "internal/auth/argon2.hpp"

#include <argon2.h>

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "internal/base/random.hpp"

namespace varnel::auth {

namespace {

constexpr int kVersion = ARGON2_VERSION_13;  // 19

// Base64 pads to a multiple of four: a 16-byte salt encodes to 24 characters, of which two are
// '=', leaving 22.
std::string base64NoPad(std::string_view bytes) {
  std::string s = base::base64Encode(bytes);
  while (!s.empty() && s.back() == '=')
    s.pop_back();
  return s;
}

// Unpadded standard Base64; padded text is refused, as the stored form never has it.
base::Result<std::string> decodeBase64NoPad(std::string_view text) {
  if (text.find('=') != std::string_view::npos)
    return base::fail("illegal base64 data at input byte " + std::to_string(text.find('=')));
  // One leftover character carries six bits, less than a byte, so no unpadded text has such a
  // length.
  if (text.size() % 4 == 1) return base::fail("illegal base64 data: bad length");
  std::string padded(text);
  // Restores the padding that was stripped on writing: 22 characters get two '=' and 43 get one.
  while (padded.size() % 4 != 0)
    padded += '=';
  return base::base64Decode(padded);
}

// Reads a decimal number at s[pos], advancing pos.
bool scanNumber(std::string_view s, std::size_t& pos, std::uint64_t& out) {
  // from_chars takes no leading space or plus sign, and a value too large for 64 bits is an error.
  // On failure pos stays where it was.
  auto [p, ec] = std::from_chars(s.data() + pos, s.data() + s.size(), out);
  if (ec != std::errc()) return false;
  pos = static_cast<std::size_t>(p - s.data());
  return true;
}

// Advances pos only on a match, so calls can be chained with scanNumber and stop at the first
// mismatch.
bool scanLiteral(std::string_view s, std::size_t& pos, std::string_view lit) {
  if (s.substr(pos, lit.size()) != lit) return false;
  pos += lit.size();
  return true;
}

// The key is as long as keyLen asks. Values that Argon2 itself refuses, such as a salt under 8
// bytes, come back as an error with the library's message.
base::Result<std::string> derive(std::string_view password, std::string_view salt,
                                 const Argon2Params& p, std::size_t keyLen) {
  std::string key(keyLen, '\0');
  int rc = argon2id_hash_raw(p.Time, p.Memory, p.Threads, password.data(), password.size(),
                             salt.data(), salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) return base::fail(argon2_error_message(rc));
  return key;
}

}  // namespace

const Argon2Params& DefaultParams() {
  static const Argon2Params params{65536, 3, 4, 32, 16};
  return params;
}

base::Result<std::string> HashPassword(std::string_view password, const Argon2Params& params) {
  std::string salt = base::randomBytes(params.SaltLen);
  auto key = derive(password, salt, params, params.KeyLen);
  if (!key) return std::unexpected(key.error().wrap("deriving key"));
  return fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", kVersion, params.Memory, params.Time,
                     params.Threads, base64NoPad(salt), base64NoPad(*key));
}

base::Result<DecodedHash> decodeHash(std::string_view encoded) {
  // The leading '$' makes the first part empty, so a well-formed text gives six: empty, algorithm,
  // version, cost, salt, key.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto pos = encoded.find('$', start);
    parts.push_back(encoded.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  if (parts.size() != 6) return base::fail("invalid hash format");
  if (parts[1] != "argon2id") return base::failf("unsupported algorithm: {}", parts[1]);

  std::size_t pos = 0;
  std::uint64_t version = 0;
  if (!scanLiteral(parts[2], pos, "v=") || !scanNumber(parts[2], pos, version))
    return base::fail("parsing version: expected integer");
  if (version != kVersion) return base::failf("unsupported version: {}", version);

  std::uint64_t m = 0, t = 0, p = 0;
  pos = 0;
  std::string_view cost = parts[3];
  if (!scanLiteral(cost, pos, "m=") || !scanNumber(cost, pos, m) ||
      !scanLiteral(cost, pos, ",t=") || !scanNumber(cost, pos, t) ||
      !scanLiteral(cost, pos, ",p=") || !scanNumber(cost, pos, p))
    return base::fail("parsing params: input does not match format");
  // Checked before the casts below, which would wrap: p=300 would become 44 in eight bits.
  if (m > UINT32_MAX || t > UINT32_MAX || p > 255)
    return base::fail("parsing params: value out of range");

  auto salt = decodeBase64NoPad(parts[4]);
  if (!salt) return std::unexpected(salt.error().wrap("decoding salt"));
  auto key = decodeBase64NoPad(parts[5]);
  if (!key) return std::unexpected(key.error().wrap("decoding hash"));

  DecodedHash out;
  // Key and salt lengths are not written in the text; they are taken from the decoded bytes.
  out.params = {static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(t),
                static_cast<std::uint8_t>(p), static_cast<std::uint32_t>(key->size()),
                static_cast<std::uint32_t>(salt->size())};
  out.salt = std::move(*salt);
  out.key = std::move(*key);
  return out;
}

namespace {

// Each of memory, passes and lanes above zero and at most four times what the server writes.
bool costWithin(const Argon2Params& stored, const Argon2Params& written) {
  // The 64-bit parameters keep 4 * bound from wrapping for a 32-bit cost. With the defaults,
  // memory may reach 262144 KiB, passes 12 and lanes 16.
  auto within = [](std::uint64_t cost, std::uint64_t bound) {
    return cost > 0 && cost <= 4 * bound;
  };
  return within(stored.Memory, written.Memory) && within(stored.Time, written.Time) &&
         within(stored.Threads, written.Threads);
}

}  // namespace

base::Result<bool> VerifyPassword(std::string_view password, std::string_view encoded,
                                  const Argon2Params& written) {
  auto decoded = decodeHash(encoded);
  if (!decoded) return std::unexpected(decoded.error());
  const auto& d = *decoded;
  // A degenerate stored hash (no key, short salt) or one of an unbounded cost never verifies.
  if (d.key.empty() || d.salt.size() < 8 || !costWithin(d.params, written)) return false;
  // Uses the stored cost and key length, not those of written, since another cost would give
  // another key.
  auto key = derive(password, d.salt, d.params, d.key.size());
  if (!key) return false;
  // Takes the same time wherever the first difference lies, so timing does not show how much of
  // the key matched.
  return base::constantTimeEqual(*key, d.key);
}

base::Status ValidatePasswordStrength(std::string_view password) {
  if (password.size() < 8) return base::fail("password must be at least 8 characters");
  // Compares single bytes with ASCII ranges, so accented letters count as neither upper nor lower
  // case, though their bytes count towards the length. The first rule broken is the one reported.
  auto has = [&](char lo, char hi) {
    for (char c : password)
      if (c >= lo && c <= hi) return true;
    return false;
  };
  if (!has('A', 'Z')) return base::fail("password must contain at least one uppercase letter");
  if (!has('a', 'z')) return base::fail("password must contain at least one lowercase letter");
  if (!has('0', '9')) return base::fail("password must contain at least one number");
  return {};
}

}  // namespace varnel::auth
