/*
 * Checks the rule queries against a database supplied by the shared fixture. The cases cover
 * reading and changing the global row, the behaviour once that row is gone, and rules tied to one
 * pair.
 */
#include "internal/database/queries/notification_rules.hpp"

#include <gtest/gtest.h>

#include "internal/database/queries/count_testing.hpp"
#include "internal/database/queries/fixture_testing.hpp"

namespace varnel::database::queries {
namespace {

class NotificationRulesTest : public testing::QueriesTest {};

TEST_F(NotificationRulesTest, GlobalRule) {
  // Nothing is inserted first, so the row and its 0, 1, 0 flags must already be in the fixture's
  // database.
  auto g = q().GetGlobalNotificationRule(ctx);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->ID, "global");
  EXPECT_EQ(g->PairID, (NullString{"", true}));
  EXPECT_EQ(g->OnSuccess, 0);
  EXPECT_EQ(g->OnFailure, 1);
  EXPECT_EQ(g->OnWarning, 0);

  // Flips each of the three flags, so an update that skipped a column would show.
  ASSERT_TRUE(q().UpdateGlobalNotificationRule(ctx, {1, 0, 1}));
  g = q().GetGlobalNotificationRule(ctx);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->OnSuccess, 1);
  EXPECT_EQ(g->OnFailure, 0);
  EXPECT_EQ(g->OnWarning, 1);
}

TEST_F(NotificationRulesTest, MissingGlobalRowMakesUpdateANoOp) {
  sql("DELETE FROM notification_rules");
  EXPECT_TRUE(q().UpdateGlobalNotificationRule(ctx, {1, 1, 1}));
  // The count proves that the update did not insert a replacement row.
  EXPECT_EQ(testing::countRows(*db_, ctx, "notification_rules"), 0);
  auto g = q().GetGlobalNotificationRule(ctx);
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().is(base::ErrorKind::NoRows));
}

TEST_F(NotificationRulesTest, RuleForPair) {
  ASSERT_TRUE(q().CreateNotificationRule(ctx, {"r1", {"p1", true}, 1, 1, 0}));
  auto r = q().GetNotificationRuleForPair(ctx, {"p1", true});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ID, "r1");
  EXPECT_EQ(r->OnSuccess, 1);
  EXPECT_EQ(r->OnFailure, 1);
  EXPECT_EQ(r->OnWarning, 0);
  // The stored time is set by the database, so the test allows a minute's distance in either
  // direction instead of an exact value.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - r->UpdatedAt),
            std::chrono::minutes(1));

  // A pair without a rule, or a null pair id, never falls back to the global row here.
  for (const NullString& pair : {NullString{"p2", true}, NullString{}}) {
    auto none = q().GetNotificationRuleForPair(ctx, pair);
    ASSERT_FALSE(none) << pair.String;
    EXPECT_TRUE(none.error().is(base::ErrorKind::NoRows));
  }

  // p3 has no rule yet, so it is the id, already used by the global row, that makes this insert
  // fail.
  EXPECT_FALSE(q().CreateNotificationRule(ctx, {"global", {"p3", true}, 0, 0, 0}));
}

}  // namespace
}  // namespace varnel::database::queries
