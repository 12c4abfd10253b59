/*
 * Checks the backup file format from outside, through Encrypt and Decrypt alone. The tests pin the
 * byte layout with literal offsets, the passphrase minimum in bytes, and the order in which
 * Decrypt reports problems. Literal numbers stand in place of the header's constants, so a changed
 * constant fails here instead of passing unnoticed.
 */
#include "internal/backup/file.hpp"

#include <gtest/gtest.h>

namespace varnel::backup {
namespace {

constexpr std::string_view kPassphrase = "correct horse";

// Success gives the empty string, so comparing with "" asserts that a call worked.
std::string errorOf(const base::Result<std::string>& r) {
  return r ? "" : r.error().message();
}

TEST(File, LayoutAndRoundTrip) {
  std::string doc = R"({"version":"1"})";
  auto a = Encrypt(doc, kPassphrase);
  auto b = Encrypt(doc, kPassphrase);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b);
  // The document is 15 bytes, so the file is 37 + 15 + 16 = 68.
  ASSERT_EQ(a->size(), 37 + doc.size() + 16);
  EXPECT_EQ(a->substr(0, 8), "VRNLBKUP");
  EXPECT_EQ((*a)[8], '\x01');
  // Salt and nonce are fresh for every file.
  EXPECT_NE(a->substr(9, 16), b->substr(9, 16));
  EXPECT_NE(a->substr(25, 12), b->substr(25, 12));
  EXPECT_EQ(a->find(doc), std::string::npos);

  auto back = Decrypt(*a, kPassphrase);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, doc);
}

TEST(File, PassphraseRuleCountsBytes) {
  EXPECT_EQ(errorOf(Encrypt("{}", "1234567")), "passphrase must be at least 8 characters");
  // These 100 bytes have a wrong magic too; getting the passphrase message shows that the
  // passphrase is checked first.
  EXPECT_EQ(errorOf(Decrypt(std::string(100, 'x'), "1234567")),
            "passphrase must be at least 8 characters");
  // Four two-byte characters are eight bytes.
  auto sealed = Encrypt("{}", "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f");
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_EQ(errorOf(Decrypt(*sealed, "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f")), "");
}

TEST(File, DecryptChecksInOrder) {
  auto good = Encrypt(R"({"version":"1"})", kPassphrase);
  ASSERT_TRUE(good);
  // 9 bytes of magic and version plus 28 for salt and nonce make a well-formed 37-byte header.
  std::string header = std::string("VRNLBKUP\x01") + std::string(28, '\0');
  std::string tampered = *good;
  // The last byte belongs to the tag, so one flipped bit there must fail the whole file.
  tampered.back() ^= 1;
  std::string wrongVersion = *good;
  wrongVersion[8] = 2;
  std::string wrongMagic = *good;
  wrongMagic[0] = 'X';

  // The sizes sit on both sides of the 53-byte minimum: 37 + 15 is refused for its size, while 37
  // + 16 passes the header checks and fails only at the tag.
  struct Case {
    std::string name, file, passphrase, error;
  } cases[] = {
      {"52 bytes", header + std::string(15, '\0'), std::string(kPassphrase),
       "file too small to be a valid backup"},
      {"short passphrase wins over size", "", "short", "passphrase must be at least 8 characters"},
      {"magic", wrongMagic, std::string(kPassphrase), "not a valid .varnel-backup file"},
      {"version 2", wrongVersion, std::string(kPassphrase),
       "unsupported backup version 2 (expected 1)"},
      {"53 bytes, wrong passphrase", header + std::string(16, '\0'), "other passphrase",
       "decryption failed — wrong passphrase or corrupted file"},
      {"wrong passphrase", *good, "other passphrase",
       "decryption failed — wrong passphrase or corrupted file"},
      {"tampered tag", tampered, std::string(kPassphrase),
       "decryption failed — wrong passphrase or corrupted file"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(errorOf(Decrypt(c.file, c.passphrase)), c.error) << c.name;
}

}  // namespace
}  // namespace varnel::backup
