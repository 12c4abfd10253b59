/*
 * Walks one administrator through the account and session queries in order, each step relying on
 * the rows left by the one before.
 */
#include "internal/database/queries/users.hpp"

#include <gtest/gtest.h>

#include "internal/database/queries/fixture_testing.hpp"

namespace varnel::database::queries {
namespace {

using UsersTest = testing::QueriesTest;

TEST_F(UsersTest, AdminSignInPasswordAndSessionRoundTrip) {
  EXPECT_EQ(*q().CountAdminUsers(ctx), 0);
  EXPECT_TRUE(q().GetUserSignIn(ctx, "admin").error().is(base::ErrorKind::NoRows));
  ASSERT_TRUE(q().CreateAdminUser(ctx, {"u1", "admin", "hash1"}));
  EXPECT_EQ(*q().CountAdminUsers(ctx), 1);
  // The fields are id, password and role, so the last "admin" is the role and not the username.
  EXPECT_EQ(*q().GetUserSignIn(ctx, "admin"), (GetUserSignInRow{"u1", "hash1", "admin"}));
  ASSERT_TRUE(q().UpdateUserPassword(ctx, {"hash2", "u1"}));
  EXPECT_EQ(*q().GetUserPassword(ctx, "u1"), "hash2");
  ASSERT_TRUE(q().UpdateUserLastLogin(ctx, "u1"));

  EXPECT_TRUE(q().GetSessionUser(ctx, "k1").error().is(base::ErrorKind::NoRows));
  // Needs user u1 from above, since GetSessionUser joins to users.
  ASSERT_TRUE(q().CreateSession(ctx, {"k1", "u1", "", "agent", "2030-01-01T00:00:00Z"}));
  // The first "admin" is the username, the second the role.
  EXPECT_EQ(*q().GetSessionUser(ctx, "k1"),
            (GetSessionUserRow{"u1", "admin", "admin", "", "2030-01-01T00:00:00Z"}));
  ASSERT_TRUE(q().DeleteSession(ctx, "k1"));
  EXPECT_TRUE(q().GetSessionUser(ctx, "k1").error().is(base::ErrorKind::NoRows));
}

}  // namespace
}  // namespace varnel::database::queries
