/*
 * Seals and opens texts with AES-GCM through OpenSSL's EVP calls. Encrypt and Decrypt both decode
 * the hex key, let newGcm set up a context with cipher and nonce length, and then pass key and
 * nonce in a second init call. Failures return as errors naming the step. No state is kept between
 * calls except OpenSSL's per-thread error queue, which the error paths empty.
 */
#include "internal/crypto/crypto.hpp"

#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "internal/base/random.hpp"

namespace varnel::crypto {

namespace {

// The size of new keys only; Encrypt and Decrypt also take 16 and 24 byte keys, see gcmFor.
constexpr std::size_t kKeySize = 32;
// Nonce and tag sizes fix the offsets in stored texts, so changing either makes texts sealed
// earlier unreadable.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::string_view kAuthFailed = "cipher: message authentication failed";

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::string opensslText(std::string_view what) {
  // Takes the oldest queued error and drops the rest, so a later failure on this thread does not
  // report a stale cause.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

base::Result<std::string> randomFill(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return base::fail(opensslText("random source failed"));
  return out;
}

// The block cipher for the key's length; AES keys are 16, 24 or 32 bytes.
base::Result<const EVP_CIPHER*> gcmFor(std::size_t keyLen) {
  switch (keyLen) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return base::failf("invalid key size {}", keyLen);
  }
}

// The cipher and GCM steps shared by both directions; the nonce is set by the caller.
base::Result<CipherCtx> newGcm(const std::string& key, bool seal) {
  auto cipher = gcmFor(key.size());
  if (!cipher) return std::unexpected(cipher.error().wrap("creating cipher"));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return base::fail(opensslText("creating GCM: allocating context"));
  // Key and nonce stay null here because the nonce length has to be set before a nonce is given.
  int ok = seal ? EVP_EncryptInit_ex(ctx.get(), *cipher, nullptr, nullptr, nullptr)
                : EVP_DecryptInit_ex(ctx.get(), *cipher, nullptr, nullptr, nullptr);
  if (ok != 1 || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1)
    return base::fail(opensslText("creating GCM"));
  return ctx;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}

}  // namespace

base::Result<std::string> GenerateKey() {
  auto key = randomFill(kKeySize);
  if (!key) return std::unexpected(key.error().wrap("generating key"));
  return base::hexEncode(*key);
}

base::Result<std::string> Encrypt(std::string_view plain, std::string_view keyText) {
  if (plain.empty()) return std::string();
  auto key = base::hexDecode(keyText);
  if (!key) return std::unexpected(key.error().wrap("invalid key"));
  auto ctx = newGcm(*key, true);
  if (!ctx) return std::unexpected(ctx.error());
  // Each seal needs its own nonce: GCM loses both secrecy and authentication when one repeats
  // under the same key.
  auto nonce = randomFill(kNonceSize);
  if (!nonce) return std::unexpected(nonce.error().wrap("generating nonce"));

  std::string out = *nonce;
  // Sized once for all three parts: "secret" gives 12 + 6 + 16 = 34 bytes, with the ciphertext at
  // 12 and the tag at 18.
  out.resize(kNonceSize + plain.size() + kTagSize);
  int n = 0, fin = 0;
  unsigned char* body = bytes(out) + kNonceSize;
  // The null cipher keeps the one newGcm chose. GCM adds no padding, so the ciphertext is as long
  // as the plaintext and the tag goes right behind it.
  if (EVP_EncryptInit_ex(ctx->get(), nullptr, nullptr, bytes(*key), bytes(*nonce)) != 1 ||
      EVP_EncryptUpdate(ctx->get(), body, &n, bytes(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx->get(), body + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + plain.size()) != 1)
    return base::fail(opensslText("sealing failed"));
  return base::base64Encode(out);
}

base::Result<std::string> Decrypt(std::string_view sealed, std::string_view keyText) {
  if (sealed.empty()) return std::string();
  auto key = base::hexDecode(keyText);
  if (!key) return std::unexpected(key.error().wrap("invalid key"));
  auto raw = base::base64Decode(sealed);
  if (!raw) return std::unexpected(raw.error().wrap("invalid ciphertext"));
  // Comes before the length checks, so a key of the wrong size is reported even when the
  // ciphertext is too short as well.
  auto ctx = newGcm(*key, false);
  if (!ctx) return std::unexpected(ctx.error());
  if (raw->size() < kNonceSize) return base::fail("ciphertext too short");
  // Too short to hold a tag cannot authenticate: the same failure as a wrong key.
  if (raw->size() < kNonceSize + kTagSize)
    return base::fail(std::string("decryption failed: ").append(kAuthFailed));

  std::string_view all(*raw);
  std::string_view nonce = all.substr(0, kNonceSize);
  // Of 34 raw bytes, 12 to 17 are the body and 18 to 33 the tag; at exactly 28 bytes the body is
  // empty.
  std::string_view body = all.substr(kNonceSize, all.size() - kNonceSize - kTagSize);
  std::string tag(all.substr(all.size() - kTagSize));
  std::string plain(body.size(), '\0');
  int n = 0, fin = 0;
  // The update writes plaintext before anything is verified. Only the final call compares the tag,
  // which must be set by then, so plain may be returned only when the whole chain succeeded.
  bool ok = EVP_DecryptInit_ex(ctx->get(), nullptr, nullptr, bytes(*key), bytes(nonce)) == 1 &&
            EVP_DecryptUpdate(ctx->get(), bytes(plain), &n, bytes(body),
                              static_cast<int>(body.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx->get(), bytes(plain) + n, &fin) == 1;
  ERR_clear_error();
  if (!ok) return base::fail(std::string("decryption failed: ").append(kAuthFailed));
  return plain;
}

}  // namespace varnel::crypto
