/*
 * Tests the email settings queries: a read of an empty table, then a create, an update and the
 * JSON form of one row. The second test runs as a sequence in which each step relies on the row
 * left by the one before.
 */
#include "internal/database/queries/email_settings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/database/queries/fixture_testing.hpp"

namespace varnel::database::queries {
namespace {

class EmailSettingsTest : public testing::QueriesTest {};

TEST_F(EmailSettingsTest, EmptyTableIsNoRows) {
  auto got = q().GetEmailSettings(ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(base::ErrorKind::NoRows));
}

TEST_F(EmailSettingsTest, CreateThenUpdate) {
  // Filled in member order, from ID to Enabled; the update's list below ends with the ID instead.
  ASSERT_TRUE(q().CreateEmailSettings(ctx, {"default", "smtp.example.org", 465, "from@example.org",
                                            "Varnel", "user", "sealed", "tls", "a@x,b@y", 1}));
  auto got = q().GetEmailSettings(ctx);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ID, "default");
  EXPECT_EQ(got->SmtpHost, "smtp.example.org");
  EXPECT_EQ(got->SmtpPort, 465);
  EXPECT_EQ(got->FromAddress, "from@example.org");
  EXPECT_EQ(got->FromName, "Varnel");
  EXPECT_EQ(got->Username, "user");
  EXPECT_EQ(got->Password, "sealed");
  EXPECT_EQ(got->Encryption, "tls");
  EXPECT_EQ(got->Recipients, "a@x,b@y");
  EXPECT_EQ(got->Enabled, 1);
  // Written by datetime('now') and read back as a UTC time.
  auto age = std::chrono::system_clock::now() - got->CreatedAt;
  EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(1));
  EXPECT_EQ(got->CreatedAt, got->UpdatedAt);

  // A fixed past time shows that the update keeps created_at and moves updated_at, and it gives
  // the JSON check an exact value to compare.
  sql("UPDATE email_settings SET created_at = '2026-03-05 07:08:09', "
      "updated_at = '2026-03-05 07:08:09'");
  ASSERT_TRUE(q().UpdateEmailSettings(
      ctx, {"mail.example.org", 587, "f@x", "", "", "", "starttls", "c@z", 0, "default"}));
  got = q().GetEmailSettings(ctx);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->SmtpHost, "mail.example.org");
  EXPECT_EQ(got->SmtpPort, 587);
  // An empty password is stored as given; it does not mean "keep the old one".
  EXPECT_EQ(got->Password, "");
  EXPECT_EQ(got->Encryption, "starttls");
  EXPECT_EQ(got->Enabled, 0);
  EXPECT_EQ(base::formatSQLTime(got->CreatedAt), "2026-03-05 07:08:09");
  EXPECT_GT(got->UpdatedAt, got->CreatedAt);

  nlohmann::ordered_json j = *got;
  EXPECT_EQ(j["created_at"], "2026-03-05T07:08:09Z");
  EXPECT_EQ(j["smtp_port"], 587);

  // An unknown id updates nothing yet succeeds, while a second create with the id "default" is
  // refused.
  EXPECT_TRUE(q().UpdateEmailSettings(ctx, {"", 0, "", "", "", "", "", "", 0, "nope"}));
  EXPECT_FALSE(q().CreateEmailSettings(ctx, {"default", "", 0, "", "", "", "", "", "", 0}));
}

}  // namespace
}  // namespace varnel::database::queries
