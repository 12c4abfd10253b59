/*
 * Runs the account service against a migrated test database and a clock that each test moves by
 * hand. The fixture builds one Service per test; the tests drive it through its public calls, then
 * read the sessions, users and audit tables directly to see what those calls left behind. The last
 * test holds the turns of the service's own hash gate, so sign-ins have to wait as they would
 * under load.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "internal/auth/argon2_testing.hpp"
#include "internal/auth/auth.hpp"
#include "internal/database/db.hpp"
#include "internal/database/db_testing.hpp"

namespace varnel::auth {
namespace {

using namespace std::chrono;

class AuthTest : public database::testing::MigratedDbTest {
 protected:
  AuthTest() : MigratedDbTest("varnel-auth") {}
  void SetUp() override {
    MigratedDbTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // service would be built on a database that may not be there.
    if (HasFatalFailure()) return;
    // 5400 seconds are 90 minutes, so a sign-in at 08:30 expires at 10:00. The clock lambda reads
    // now_ on each call, which lets a test move time by assigning to it.
    svc_ = std::make_unique<Service>(db_, seconds(5400), &testing::kCheapArgon2,
                                     [this] { return now_; });
  }
  // One "action|user id|detail" text per audit row, ordered by id so that an index in the result
  // stands for the order of writing.
  std::vector<std::string> auditActions() {
    std::vector<std::string> out;
    (void)db_->query(ctx_,
                     "SELECT action || '|' || user_id || '|' || detail FROM audit_log ORDER BY id",
                     {}, [&](const database::Row& r) -> base::Status {
                       out.push_back(r.getText(0));
                       return {};
                     });
    return out;
  }

  base::Context ctx_ = base::Context::background();
  std::unique_ptr<Service> svc_;
  base::SysTime now_ = sys_days(2026y / 4 / 25) + 8h + 30min;
};

TEST_F(AuthTest, SetupOnceThenLoginAndLogout) {
  EXPECT_TRUE(*svc_->IsFirstRun());
  EXPECT_EQ(svc_->CreateAdmin("admin", "weak").error().message(),
            "weak password: password must be at least 8 characters");
  ASSERT_TRUE(svc_->CreateAdmin("admin", "Secret123"));
  EXPECT_FALSE(*svc_->IsFirstRun());
  EXPECT_EQ(svc_->CreateAdmin("other", "Secret123").error().message(), "admin user already exists");

  // An unknown name and a wrong password must give the same message, or the answer would tell
  // which user names exist. Only the audit log keeps them apart.
  auto unknown = svc_->Login("nobody", "Secret123", "10.0.0.9", "ua");
  auto wrong = svc_->Login("admin", "Secret999", "10.0.0.9", "ua");
  ASSERT_FALSE(unknown);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(unknown.error().message(), "invalid username or password");
  EXPECT_EQ(wrong.error().message(), unknown.error().message());

  auto s = svc_->Login("admin", "Secret123", "10.0.0.9", "ua");
  ASSERT_TRUE(s) << s.error().message();
  // 32 random bytes written as hex give 64 characters.
  EXPECT_EQ(s->ID.size(), 64u);
  EXPECT_EQ(s->ExpiresAt, floor<seconds>(now_) + 90min);
  auto live = svc_->validate(s->ID);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->Username, "admin");
  EXPECT_EQ(live->Role, "admin");

  // The table holds the token's digest, never the token.
  std::string stored;
  (void)db_->queryOne(ctx_, "SELECT id FROM sessions", {},
                      [&](const database::Row& r) -> base::Status {
                        stored = r.getText(0);
                        return {};
                      });
  EXPECT_NE(stored, s->ID);
  EXPECT_EQ(stored, sessionKey(s->ID));

  ASSERT_TRUE(svc_->Logout(s->ID));
  EXPECT_FALSE(svc_->validate(s->ID));
  auto actions = auditActions();
  // Creation, two failed sign-ins, one sign-in and the logout make five rows; the two refused
  // CreateAdmin calls wrote none.
  ASSERT_EQ(actions.size(), 5u);
  EXPECT_TRUE(actions[0].starts_with("admin.create||Initial admin user created"));
  EXPECT_EQ(actions[1], "auth.failed||Unknown user: nobody from 10.0.0.9");
  // The user id between the bars is not known here, so only both ends of the row are compared.
  EXPECT_TRUE(actions[2].starts_with("auth.failed|") &&
              actions[2].ends_with("|Wrong password from 10.0.0.9"));
  EXPECT_TRUE(actions[3].ends_with("|Login from 10.0.0.9"));
  EXPECT_TRUE(actions[4].starts_with("auth.logout|"));
}

TEST_F(AuthTest, SessionEndsAtItsExpirySecond) {
  ASSERT_TRUE(svc_->CreateAdmin("admin", "Secret123"));
  now_ = sys_days(2026y / 4 / 25) + 8h + 30min;  // expiry 10:00:00
  auto s = svc_->Login("admin", "Secret123", "1.2.3.4", "");
  ASSERT_TRUE(s);
  // One second before the expiry the session still holds, as validation asks for an expiry later
  // than now.
  now_ = sys_days(2026y / 4 / 25) + 9h + 59min + 59s;
  EXPECT_TRUE(svc_->validate(s->ID));
  now_ = sys_days(2026y / 4 / 25) + 10h + 1s;
  EXPECT_FALSE(svc_->validate(s->ID));
  // Logout of an expired token deletes the row and writes no audit row.
  auto before = auditActions().size();
  ASSERT_TRUE(svc_->Logout(s->ID));
  EXPECT_EQ(auditActions().size(), before);
}

TEST_F(AuthTest, ChangePassword) {
  ASSERT_TRUE(svc_->CreateAdmin("admin", "Secret123"));
  std::string id;
  (void)db_->queryOne(ctx_, "SELECT id FROM users", {},
                      [&](const database::Row& r) -> base::Status {
                        id = r.getText(0);
                        return {};
                      });
  EXPECT_EQ(svc_->ChangePassword("nope", "Secret123", "Newpass12").error().message(),
            "user not found");
  // The new password is acceptable here, so the refusal can only concern the current one.
  EXPECT_EQ(svc_->ChangePassword(id, "Wrong1234", "Newpass12").error().message(),
            "current password is incorrect");
  EXPECT_EQ(svc_->ChangePassword(id, "Secret123", "short").error().message(),
            "password must be at least 8 characters");
  ASSERT_TRUE(svc_->ChangePassword(id, "Secret123", "Newpass12"));
  // A password change has no detail, which is why its row ends with a bar.
  EXPECT_EQ(auditActions().back(), "user.password_change|" + id + "|");
  EXPECT_TRUE(svc_->Login("admin", "Newpass12", "ip", ""));
}

// Every password check takes a turn: with all turns held, a sign-in of a known or an
// unknown user waits out the gate's wait and fails "busy"; a freed turn lets it through.
TEST_F(AuthTest, SignInsWaitForATurnOfThePasswordChecks) {
  ASSERT_TRUE(svc_->CreateAdmin("admin", "Secret123"));
  HashGate& gate = svc_->hashGate();
  EXPECT_EQ(gate.slots(), std::max(2u, std::thread::hardware_concurrency()));
  // Without this, each refused sign-in below would take the full ten seconds of kHashWait.
  gate.setWait(milliseconds(20));
  std::vector<HashGate::Turn> held;
  for (std::size_t i = 0; i < gate.slots(); ++i) {
    auto turn = gate.enter(ctx_);
    ASSERT_TRUE(turn);
    // The moved-from turn has a null gate and gives nothing back; the slot stays taken for as long
    // as the vector holds the turn.
    held.push_back(std::move(*turn));
  }
  for (const char* user : {"admin", "nobody"}) {
    auto busy = svc_->Login(user, "Secret123", "ip", "");
    ASSERT_FALSE(busy) << user;
    EXPECT_TRUE(busy.error().is(base::ErrorKind::DeadlineExceeded)) << busy.error().message();
    EXPECT_EQ(busy.error().message(),
              "verifying password: password checks busy: no turn came in time");
  }
  // A caller that gives up ends its wait with its own error.
  auto [gone, cancel] = base::withCancel(ctx_);
  cancel();
  EXPECT_TRUE(
      svc_->Login("admin", "Secret123", "ip", "", gone).error().is(base::ErrorKind::Canceled));

  // Destroying one turn frees one slot, which is enough for the next sign-in.
  held.pop_back();
  EXPECT_TRUE(svc_->Login("admin", "Secret123", "ip", ""));
}

}  // namespace
}  // namespace varnel::auth
