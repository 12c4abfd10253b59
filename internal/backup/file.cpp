/*
 * Turns a document and a passphrase into the bytes of a backup file, and back again. Encrypt draws
 * a fresh salt and nonce, derives the key from passphrase and salt, seals the document and joins
 * the parts behind the header. Decrypt checks the header, cuts the same parts out by offset and
 * derives the same key from them. Both directions go through deriveKey and newGcm, so a change to
 * either also decides whether files already written still open.
 */
#include "internal/backup/file.hpp"

#include <argon2.h>

#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace varnel::backup {

namespace {

// None of these four values is stored in the file. Changing one derives a different key, and files
// written before then fail in open() as if the passphrase were wrong.
constexpr std::uint32_t kArgonPasses = 3;
constexpr std::uint32_t kArgonMemoryKiB = 64 * 1024;
constexpr std::uint32_t kArgonLanes = 4;
constexpr std::size_t kKeySize = 32;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::string opensslText() {
  // ERR_get_error takes the oldest entry of this thread's queue and the clear drops the rest, so a
  // later failure does not report a leftover. Code 0 means that the queue was empty.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* u8(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}

base::Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(u8(out), static_cast<int>(n)) != 1) return base::fail(opensslText());
  return out;
}

// Argon2id, version 19: 3 passes, 64 MiB, 4 lanes, 32 bytes.
base::Result<std::string> deriveKey(std::string_view passphrase, std::string_view salt) {
  std::string key(kKeySize, '\0');
  int rc = argon2id_hash_raw(kArgonPasses, kArgonMemoryKiB, kArgonLanes, passphrase.data(),
                             passphrase.size(), salt.data(), salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) return base::failf("deriving key: {}", argon2_error_message(rc));
  return key;
}

base::Result<CipherCtx> newGcm(const std::string& key, std::string_view nonce, bool seal) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return base::failf("creating cipher: {}", opensslText());
  // The order matters: first the cipher, then the nonce length, and only then key and nonce,
  // because the length tells OpenSSL how many nonce bytes to read.
  int ok = seal ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr)
                : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  if (ok != 1) return base::failf("creating cipher: {}", opensslText());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1)
    return base::failf("creating GCM: {}", opensslText());
  ok = seal ? EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(nonce))
            : EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(nonce));
  if (ok != 1) return base::failf("creating GCM: {}", opensslText());
  return ctx;
}

base::Result<std::string> seal(const std::string& key, std::string_view nonce,
                               std::string_view plain) {
  auto ctx = newGcm(key, nonce, true);
  if (!ctx) return std::unexpected(ctx.error());
  // GCM ciphertext is as long as its input, so the tag starts at plain.size(): a 15-byte document
  // gives 31 bytes, ciphertext in 0 to 14 and tag in 15 to 30.
  std::string out(plain.size() + kTagSize, '\0');
  int n = 0, tail = 0;
  if (EVP_EncryptUpdate(ctx->get(), u8(out), &n, u8(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx->get(), u8(out) + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, kTagSize, u8(out) + plain.size()) != 1)
    return base::failf("sealing: {}", opensslText());
  return out;
}

base::Result<std::string> open(const std::string& key, std::string_view nonce,
                               std::string_view sealed) {
  auto ctx = newGcm(key, nonce, false);
  if (!ctx) return std::unexpected(ctx.error());
  // Needs at least kTagSize bytes, or the subtraction wraps; Decrypt's size check sees to that.
  // Exactly 16 bytes leave an empty body.
  std::string_view body = sealed.substr(0, sealed.size() - kTagSize);
  std::string tag(sealed.substr(body.size()));
  std::string out(body.size(), '\0');
  int n = 0, tail = 0;
  // The final call is the one that verifies the tag, so the tag must be set before it. Until then
  // out holds unverified text, which is returned only if all three calls succeed.
  bool ok =
      EVP_DecryptUpdate(ctx->get(), u8(out), &n, u8(body), static_cast<int>(body.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx->get(), u8(out) + n, &tail) == 1;
  // The answer below is the same for each cause, so queued OpenSSL errors are dropped here rather
  // than left for the next opensslText().
  ERR_clear_error();
  if (!ok) return base::fail("decryption failed — wrong passphrase or corrupted file");
  return out;
}

}  // namespace

base::Status CheckPassphrase(std::string_view passphrase) {
  if (passphrase.size() < kMinPassphrase)
    return base::failf("passphrase must be at least {} characters", kMinPassphrase);
  return {};
}

base::Result<std::string> Encrypt(std::string_view document, std::string_view passphrase) {
  VN_TRY(CheckPassphrase(passphrase));
  auto salt = randomBytes(kSaltSize);
  if (!salt) return std::unexpected(salt.error().wrap("generating salt"));
  auto key = deriveKey(passphrase, *salt);
  if (!key) return std::unexpected(key.error().wrap("creating cipher"));
  auto nonce = randomBytes(kNonceSize);
  if (!nonce) return std::unexpected(nonce.error().wrap("generating nonce"));
  auto sealed = seal(*key, *nonce, document);
  if (!sealed) return std::unexpected(sealed.error());
  std::string file;
  file.reserve(kHeaderSize + sealed->size());
  // Decrypt finds the parts by offset: magic at 0, version at 8, salt at 9, nonce at 25, sealed
  // text from 37. Order and sizes must match there.
  file.append(kMagic);
  file.push_back(static_cast<char>(kFormatVersion));
  file.append(*salt);
  file.append(*nonce);
  file.append(*sealed);
  return file;
}

base::Result<std::string> Decrypt(std::string_view file, std::string_view passphrase) {
  VN_TRY(CheckPassphrase(passphrase));
  // 37 header bytes and a 16-byte tag make 53, the size of a backup of an empty document. The
  // reads below rely on this minimum.
  if (file.size() < kHeaderSize + kTagSize)
    return base::fail("file too small to be a valid backup");
  if (file.substr(0, kMagic.size()) != kMagic) return base::fail("not a valid .varnel-backup file");
  // Unsigned, so that a byte of 0xFF is reported as version 255 and not as a negative number.
  auto version = static_cast<unsigned char>(file[kMagic.size()]);
  if (version != kFormatVersion)
    return base::failf("unsupported backup version {} (expected {})", version, kFormatVersion);
  auto salt = file.substr(kMagic.size() + 1, kSaltSize);
  auto nonce = file.substr(kMagic.size() + 1 + kSaltSize, kNonceSize);
  // Key derivation is slow and memory-hungry by design, so it comes after the cheap header checks.
  auto key = deriveKey(passphrase, salt);
  if (!key) return std::unexpected(key.error().wrap("creating cipher"));
  return open(*key, nonce, file.substr(kHeaderSize));
}

}  // namespace varnel::backup
