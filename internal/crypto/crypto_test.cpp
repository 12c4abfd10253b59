/*
 * Tests sealing and opening from outside, through the public functions only. The tests cover round
 * trips over the accepted key sizes, the exact error texts and the order in which faults are
 * reported, and agreement with a second AES-GCM implementation. That last test starts a node
 * process and fails where node cannot be run.
 */
#include "internal/crypto/crypto.hpp"

#include <string>

#include <gtest/gtest.h>

#include "internal/base/random.hpp"
#include "internal/testing/command.hpp"

namespace varnel::crypto {
namespace {

// Valid hex for 32 bytes of 0xaa, the AES-256 size; the other key differs in each byte.
const std::string kKey = std::string(64, 'a');
const std::string kOtherKey = std::string(64, 'b');

// Gtest's ASSERT macros need a void function, so a failure is recorded with EXPECT and an empty
// text returned.
std::string mustEncrypt(std::string_view plain, std::string_view key = kKey) {
  auto r = Encrypt(plain, key);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : std::string();
}

TEST(Crypto, GenerateKeyIs64LowerHex) {
  auto a = GenerateKey();
  auto b = GenerateKey();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(Crypto, RoundTripsAnyTextAndKeySize) {
  std::string longKey;
  for (int i = 0; i < 4096; ++i)
    longKey += static_cast<char>('A' + i % 26);
  // 32, 48 and 64 hex digits are 16, 24 and 32 bytes, one for each case of gcmFor.
  const std::string keys[] = {std::string(32, '1'), std::string(48, '2'), kKey};
  // One byte, multi-byte UTF-8, a long text and an embedded NUL; the explicit length 3 keeps what
  // follows the NUL.
  const std::string plains[] = {"x", "pässwörd ✓", longKey, std::string("a\0b", 3)};
  for (const auto& key : keys) {
    for (const auto& plain : plains) {
      // For "x" that is (1 + 28 + 2) / 3 = 10 groups, or 40 characters; 28 is nonce plus tag.
      std::string sealed = mustEncrypt(plain, key);
      // 4 * ceil((n + 28) / 3) characters.
      EXPECT_EQ(sealed.size(), 4 * ((plain.size() + 28 + 2) / 3));
      auto opened = Decrypt(sealed, key);
      ASSERT_TRUE(opened) << opened.error().message();
      EXPECT_EQ(*opened, plain);
    }
  }
}

TEST(Crypto, FreshNonceEachSeal) {
  // The same text and key must give different results, since the random nonce is part of the
  // output and of the encryption.
  EXPECT_NE(mustEncrypt("same"), mustEncrypt("same"));
}

TEST(Crypto, EmptyStaysEmptyWithoutLookingAtKey) {
  auto e = Encrypt("", "not hex");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, "");
  auto d = Decrypt("", "not hex");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "");
}

TEST(Crypto, ErrorTable) {
  std::string sealed = mustEncrypt("secret");
  std::string altered = sealed;
  // Character 20 starts the sixth base64 group and so falls in raw byte 15, the fourth byte of the
  // ciphertext. Swapping A and B always changes it and keeps the base64 valid, so only the tag
  // check can fail.
  altered[20] = altered[20] == 'A' ? 'B' : 'A';
  const std::string auth = "decryption failed: cipher: message authentication failed";
  struct Case {
    const char* name;
    std::string sealed, key, want;
    // True when want is only the start of the message, as the rest comes from the decoder or names
    // the key size.
    bool prefix;
  };
  // Rows with two faults at once pin the order of the checks: key text, then base64, then key
  // size, then length. The 11, 12 and 27 byte rows sit on both sides of the nonce limit and just
  // under the 28 bytes of nonce plus tag.
  const Case cases[] = {
      {"key of 63 chars", sealed, std::string(63, 'a'), "invalid key: ", true},
      {"key not hex", sealed, std::string(64, 'z'), "invalid key: ", true},
      {"key checked before ciphertext", "***", "zz", "invalid key: ", true},
      {"not base64", "***", kKey, "invalid ciphertext: ", true},
      {"base64 with a line break", sealed.substr(0, 4) + "\n" + sealed.substr(4), kKey,
       "invalid ciphertext: ", true},
      {"key of 20 bytes", sealed, std::string(40, 'a'), "creating cipher: ", true},
      {"cipher checked before length", base::base64Encode("short"), std::string(40, 'a'),
       "creating cipher: ", true},
      {"11 bytes", base::base64Encode(std::string(11, 'x')), kKey, "ciphertext too short", false},
      {"12 bytes", base::base64Encode(std::string(12, 'x')), kKey, auth, false},
      {"27 bytes", base::base64Encode(std::string(27, 'x')), kKey, auth, false},
      {"one character changed", altered, kKey, auth, false},
      {"another key", sealed, kOtherKey, auth, false},
  };
  for (const auto& c : cases) {
    auto r = Decrypt(c.sealed, c.key);
    ASSERT_FALSE(r) << c.name;
    if (c.prefix)
      EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.name << ": " << r.error().message();
    else
      EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  // Encrypt refuses the same keys: 63 digits do not make whole bytes, while 40 digits decode to 20
  // bytes, which is no AES size.
  auto e = Encrypt("x", std::string(63, 'a'));
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().message().starts_with("invalid key: "));
  e = Encrypt("x", std::string(40, 'a'));
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().message().starts_with("creating cipher: ")) << e.error().message();
}

// An independent AES-GCM (node's) opens our seals and seals what we open.
std::string runNode(const std::string& mode, const std::string& key, const std::string& text) {
  // The script stands inside double quotes on the command line, so it uses only single quotes
  // itself. With -e there is no script path in argv, so the arguments start at index 1.
  static const char* kScript =
      "const c=require('crypto');const [m,k,t]=process.argv.slice(1);"
      "const key=Buffer.from(k,'hex');"
      "if(m==='open'){const b=Buffer.from(t,'base64');"
      "const d=c.createDecipheriv('aes-'+key.length*8+'-gcm',key,b.subarray(0,12));"
      "d.setAuthTag(b.subarray(b.length-16));"
      "const p=Buffer.concat([d.update(b.subarray(12,b.length-16)),d.final()]);"
      "process.stdout.write(p.toString('hex'));}"
      "else{const n=c.randomBytes(12);"
      "const e=c.createCipheriv('aes-'+key.length*8+'-gcm',key,n);"
      "const x=Buffer.concat([e.update(Buffer.from(t,'hex')),e.final()]);"
      "process.stdout.write(Buffer.concat([n,x,e.getAuthTag()]).toString('base64'));}";
  // The text must not contain a single quote; callers pass base64 or hex.
  std::string cmd = std::string("node -e \"") + kScript + "\" " + mode + " " + key + " '" + text +
                    "' 2>/dev/null";
  auto [status, out] = varnel::testing::runCommand(cmd);
  EXPECT_EQ(status, 0) << "node failed";
  return out;
}

TEST(Crypto, InteroperatesWithIndependentImplementation) {
  const std::string plain = "ssh key ✓\n-----BEGIN-----";
  for (const std::string& key : {kKey, std::string(32, '7')}) {
    // Compared as hex so that the line break and the non-ASCII character pass through the command
    // line and the output unchanged.
    EXPECT_EQ(runNode("open", key, mustEncrypt(plain, key)), base::hexEncode(plain));
    auto opened = Decrypt(runNode("seal", key, base::hexEncode(plain)), key);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, plain);
  }
}

}  // namespace
}  // namespace varnel::crypto
