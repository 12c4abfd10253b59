/*
 * Checks the settings queries against a real migrated database: how a missing key differs from a
 * failed read, that an upsert replaces its row, that WithTx follows the transaction's outcome, and
 * that ending sessions is limited to one user.
 */
#include "internal/database/queries/settings.hpp"

#include <gtest/gtest.h>

#include "internal/database/queries/fixture_testing.hpp"

namespace varnel::database::queries {
namespace {

using SettingsTest = testing::QueriesTest;

TEST_F(SettingsTest, MissingKeyIsNoRowsAndOtherFailuresAreNot) {
  auto missing = q().GetSetting(ctx, "encryption_key");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(base::ErrorKind::NoRows));

  // Start-up replaces the key only on NoRows: a failed read must never look like one.
  auto [cancelled, cancel] = base::withCancel(ctx);
  // Cancelled before the read starts. The key is missing here too, so only the error kind tells a
  // failed read from an absent row.
  cancel();
  auto failed = q().GetSetting(cancelled, "encryption_key");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().is(base::ErrorKind::NoRows));
  // Closing comes last because the later reads of this test need a closed handle; TearDown closes
  // again and ignores the result.
  ASSERT_TRUE(db_->close());
  auto closed = q().GetSetting(ctx, "encryption_key");
  ASSERT_FALSE(closed);
  EXPECT_FALSE(closed.error().is(base::ErrorKind::NoRows));
}

TEST_F(SettingsTest, UpsertKeepsOneRowWithTheLatestValue) {
  ASSERT_TRUE(q().UpsertSetting(ctx, {"priority_ratio", "70"}));
  // Backdates the row so that the next upsert must visibly move updated_at. datetime('now') counts
  // whole seconds, so two upserts in quick succession could otherwise leave equal times.
  sql("UPDATE settings SET updated_at = '2020-01-01 00:00:00'");
  ASSERT_TRUE(q().UpsertSetting(ctx, {"priority_ratio", "85"}));
  ASSERT_TRUE(q().UpsertSetting(ctx, {"max_bandwidth_mbps", "0"}));
  EXPECT_EQ(*q().GetSetting(ctx, "priority_ratio"), "85");
  EXPECT_EQ(*q().GetSetting(ctx, "max_bandwidth_mbps"), "0");

  std::int64_t rows = 0;
  std::string updated;
  // The aggregates return one row even if nothing matches, so a lost setting would show as a count
  // of 0 and not as NoRows.
  ASSERT_TRUE(db_->queryOne(ctx, "SELECT COUNT(*), MAX(updated_at) FROM settings WHERE key = ?",
                            {"priority_ratio"}, [&](const Row& r) {
                              rows = r.getInt(0);
                              updated = r.getText(1);
                              return base::Status{};
                            }));
  EXPECT_EQ(rows, 1);
  // Comparing as text works because the format is fixed in width and runs from year down to
  // second.
  EXPECT_GT(updated, "2020-01-01 00:00:00");
}

TEST_F(SettingsTest, WithTxRunsInsideTheTransaction) {
  {
    // The inner scope destroys the first transaction before the second one begins. The Queries
    // made from it holds only a plain reference to it, so it must not be used after this block.
    auto tx = db_->begin(ctx);
    ASSERT_TRUE(tx) << tx.error().message();
    auto qtx = q().WithTx(**tx);
    ASSERT_TRUE(qtx.UpsertSetting(ctx, {"k", "rolled back"}));
    EXPECT_EQ(*qtx.GetSetting(ctx, "k"), "rolled back");
    ASSERT_TRUE((*tx)->rollback());
  }
  // Read through the database handle, not the transaction, to show that the rollback left no row
  // behind.
  EXPECT_TRUE(q().GetSetting(ctx, "k").error().is(base::ErrorKind::NoRows));

  auto tx = db_->begin(ctx);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(q().WithTx(**tx).UpsertSetting(ctx, {"k", "kept"}));
  ASSERT_TRUE((*tx)->commit());
  EXPECT_EQ(*q().GetSetting(ctx, "k"), "kept");
}

TEST_F(SettingsTest, DeleteUserSessionsEndsOnlyThatUsersSessions) {
  for (const char* user : {"u1", "u2"})
    sql("INSERT INTO users (id, username, password) VALUES (?, ?, 'x')", {user, user});
  // Numbers the sessions 1, 2 and 3: the first two belong to u1 and the third to u2, so deleting
  // for u1 must leave exactly one row.
  int n = 0;
  for (const char* user : {"u1", "u1", "u2"})
    sql("INSERT INTO sessions (id, user_id, expires_at) VALUES (?, ?, '2099-01-01T00:00:00Z')",
        {std::to_string(++n), user});
  ASSERT_TRUE(q().DeleteUserSessions(ctx, "u1"));
  std::vector<std::string> left;
  ASSERT_TRUE(db_->query(ctx, "SELECT user_id FROM sessions", {}, [&](const Row& r) {
    left.push_back(r.getText(0));
    return base::Status{};
  }));
  EXPECT_EQ(left, std::vector<std::string>{"u2"});
}

}  // namespace
}  // namespace varnel::database::queries
