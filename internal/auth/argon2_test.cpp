/*
 * Checks the stored hash text, its decoding, the cost limits on verification and the password
 * rules. Hashes are made with real Argon2 runs, at the default cost where the defaults are the
 * subject and at a cheaper one elsewhere. Several tests tell an error result apart from a
 * successful answer of false, a difference that callers of VerifyPassword rely on.
 */
#include <gtest/gtest.h>

#include "internal/auth/argon2.hpp"
#include "internal/auth/argon2_testing.hpp"

namespace varnel::auth {
namespace {

// Two hashes of one password must differ, which they do only because each call draws its own salt.
TEST(Argon2, DefaultHashTextAndFreshSalt) {
  auto a = HashPassword("Secret123");
  auto b = HashPassword("Secret123");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->starts_with("$argon2id$v=19$m=65536,t=3,p=4$")) << *a;
  EXPECT_NE(*a, *b);
  auto d = decodeHash(*a);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->salt.size(), 16u);
  EXPECT_EQ(d->key.size(), 32u);
  // 22 characters of salt, 43 of key.
  auto salt_start = a->find('$', 30) + 1;
  // The text up to p=4 takes 30 characters, so the search from 30 finds the '$' before the salt.
  // The salt starts at 31 and the key at 54.
  auto key_start = a->find('$', salt_start) + 1;
  EXPECT_EQ(key_start - salt_start - 1, 22u);
  EXPECT_EQ(a->size() - key_start, 43u);
  EXPECT_TRUE(*VerifyPassword("Secret123", *a));
  EXPECT_FALSE(*VerifyPassword("Secret124", *a));
}

// VerifyPassword gets no cost of its own here, so the stored 19456 KiB, two passes and one lane
// are held against the defaults and lie within them.
TEST(Argon2, OtherStoredCostStillVerifies) {
  Argon2Params other{19456, 2, 1, 32, 16};
  auto h = HashPassword("Passw0rdX", other);
  ASSERT_TRUE(h);
  EXPECT_NE(h->find("m=19456,t=2,p=1"), std::string::npos);
  EXPECT_TRUE(*VerifyPassword("Passw0rdX", *h));
}

TEST(Argon2, DecodeFailures) {
  auto good = *HashPassword("Abcdefg1", testing::kCheapArgon2);
  // The key part of a real hash is reused, so that each case with all its parts is wrong in one
  // field only.
  auto parts = good.substr(good.rfind('$') + 1);
  struct Case {
    std::string text;
    std::string messagePrefix;
  } cases[] = {
      {"$argon2id$v=19$m=1024,t=1,p=1$abc", "invalid hash format"},
      {"$argon2i$v=19$m=1024,t=1,p=1$c2FsdHNhbHQ$" + parts, "unsupported algorithm: argon2i"},
      {"$argon2id$v=16$m=1024,t=1,p=1$c2FsdHNhbHQ$" + parts, "unsupported version: 16"},
      {"$argon2id$v=x$m=1024,t=1,p=1$c2FsdHNhbHQ$" + parts, "parsing version: "},
      {"$argon2id$v=19$m=1024,t=1,p=300$c2FsdHNhbHQ$" + parts, "parsing params: "},
      {"$argon2id$v=19$m=1024,t=1$c2FsdHNhbHQ$" + parts, "parsing params: "},
      {"$argon2id$v=19$m=1024,t=1,p=1$c2FsdHNhbHQ=$" + parts, "decoding salt: "},
      {"$argon2id$v=19$m=1024,t=1,p=1$c2FsdHNhbHQ$" + parts + "=", "decoding hash: "},
  };
  for (const auto& c : cases) {
    auto d = decodeHash(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_TRUE(d.error().message().starts_with(c.messagePrefix))
        << c.text << " -> " << d.error().message();
    // Tests the result itself, not the value in it: text that cannot be decoded must be an error,
    // not a plain mismatch.
    EXPECT_FALSE(VerifyPassword("Abcdefg1", c.text));
  }
}

// The dereferences matter: both texts decode, so the answer is false and not an error. The first
// salt has six characters, which is four bytes, under the required eight.
TEST(Argon2, DegenerateStoredHashNeverVerifies) {
  // Short salt, zero cost: refused even for the "right" password.
  EXPECT_FALSE(*VerifyPassword("x", "$argon2id$v=19$m=1024,t=1,p=1$c2FsdA$AAAAAAAAAAAAAAAAAAAAAA"));
  EXPECT_FALSE(
      *VerifyPassword("x", "$argon2id$v=19$m=0,t=0,p=0$c2FsdHNhbHQ$AAAAAAAAAAAAAAAAAAAAAA"));
}

// A stored cost may be up to four times the one the server writes; above that it never
// verifies, even with the right key, and is never computed: 953 GiB of memory, 255 lanes or
// four billion passes would otherwise be spent on one sign-in.
TEST(Argon2, StoredCostsAboveFourTimesTheWrittenOnesNeverVerify) {
  // Four times this cost is 4096 KiB, four passes and four lanes. The first case sits exactly on
  // all three limits, and each other case goes over just one.
  const Argon2Params& written = testing::kCheapArgon2;  // m=1024, t=1, p=1
  struct Case {
    Argon2Params stored;
    bool verifies;
  } cases[] = {
      {{4096, 4, 4, 32, 16}, true},
      {{4100, 1, 1, 32, 16}, false},
      {{1024, 5, 1, 32, 16}, false},
      {{1024, 1, 5, 32, 16}, false},
  };
  for (const auto& c : cases) {
    auto h = HashPassword("Abcdefg1", c.stored);
    ASSERT_TRUE(h);
    // An error is turned into the opposite of the expected answer, so it fails the check instead
    // of passing as a refusal.
    EXPECT_EQ(VerifyPassword("Abcdefg1", *h, written).value_or(!c.verifies), c.verifies) << *h;
  }
  const std::string tail = "$c2FsdHNhbHQ$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  // Held against the default cost, whose limits are 262144 KiB, 12 passes and 16 lanes; the last
  // entry is over by a single KiB.
  for (const char* cost : {"m=999999999,t=3,p=4", "m=65536,t=4294967295,p=4", "m=65536,t=3,p=255",
                           "m=262145,t=3,p=4"}) {
    auto verified = VerifyPassword("Abcdefg1", "$argon2id$v=19$" + std::string(cost) + tail);
    ASSERT_TRUE(verified) << cost;
    EXPECT_FALSE(*verified) << cost;
  }
}

// Each refused password breaks the named rule and passes those checked before it. The last one
// holds an accented capital, which does not count as uppercase.
TEST(Argon2, StrengthTable) {
  struct Case {
    const char* password;
    const char* error;  // nullptr = accepted
  } cases[] = {
      {"Ab1", "password must be at least 8 characters"},
      {"abcdefg1", "password must contain at least one uppercase letter"},
      {"ABCDEFG1", "password must contain at least one lowercase letter"},
      {"Abcdefgh", "password must contain at least one number"},
      {"Abcdefg1", nullptr},
      {"Abcde1\xc3\xa9", nullptr},  // seven characters, eight bytes
      {"\xc3\x89\xc3\xa9"
       "abcdef1",
       "password must contain at least one uppercase letter"},
  };
  for (const auto& c : cases) {
    auto st = ValidatePasswordStrength(c.password);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << c.password;
    } else {
      ASSERT_FALSE(st) << c.password;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace varnel::auth
