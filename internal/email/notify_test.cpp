/*
 * Checks when a job result leads to an e-mail and what that e-mail holds, against the database
 * that the base fixture sets up. A test stores settings and rules through the helpers, then calls
 * run(), which passes SendJobNotification a recording sender in place of the real one. An empty
 * result from run() means that the sender was not reached. Because SendJobNotification returns
 * nothing, the reason for a skip or a failure is read from the log lines gathered in logs_, which
 * grows until it is cleared. The last test also goes through the default sender.
 */
#include "internal/email/notify.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "internal/crypto/crypto.hpp"
#include "internal/database/queries/fixture_testing.hpp"
#include "internal/log/log.hpp"

namespace varnel::email {
namespace {

using database::queries::CreateEmailSettingsParams;

// Owns copies of what the sender was given, since the subject and HTML arrive as views that need
// not outlive the call.
struct SentMail {
  std::vector<std::string> to;
  std::string subject;
  std::string html;
  SMTPConfig cfg;
};

// The arranging helpers and sql are public because the lambdas in Skips reach them through a
// NotifyTest&, which protected access would not allow from a derived test class.
class NotifyTest : public database::queries::testing::QueriesTest {
 public:
  using QueriesTest::sql;

 protected:
  void SetUp() override {
    QueriesTest::SetUp();
    key_ = *crypto::GenerateKey();
    log::setLevel(log::Level::Debug);
    // The sink captures this, so it must be replaced before the fixture is destroyed; TearDown
    // does that first. Debug level is needed because skips are logged as debug events.
    log::setOutput(log::Format::Json, [this](std::string_view line) { logs_ += line; });
  }
  void TearDown() override {
    log::setOutput(log::Format::Json, log::stderrSink());
    log::setLevel(log::Level::Info);
    QueriesTest::TearDown();
  }

 public:
  // Stores sealed exactly as given: a test passes the output of crypto::Encrypt, or "" for no
  // password.
  void settings(std::int64_t enabled, std::string recipients, std::string sealed) {
    ASSERT_TRUE(q().CreateEmailSettings(
        ctx, CreateEmailSettingsParams{"default", "smtp.example.org", 2525, "varnel@example.org",
                                       "Varnel", "mailer", std::move(sealed), "starttls",
                                       std::move(recipients), enabled}));
  }
  // The rule is tied to "p1", the pair ID that run() puts in its JobSummary; with another ID it
  // would not apply to that job.
  void pairRule(std::int64_t onSuccess, std::int64_t onFailure, std::int64_t onWarning) {
    ASSERT_TRUE(
        q().CreateNotificationRule(ctx, {"r1", {"p1", true}, onSuccess, onFailure, onWarning}));
  }
  void globalRule(std::int64_t onSuccess, std::int64_t onFailure, std::int64_t onWarning) {
    ASSERT_TRUE(q().UpdateGlobalNotificationRule(ctx, {onSuccess, onFailure, onWarning}));
  }

 protected:
  // Runs the notification with a recording sender that answers with reply.
  std::optional<SentMail> run(const std::string& status, base::Status reply = {}) {
    std::optional<SentMail> sent;
    // The numbers are total 3, done 2, failed 1, skipped 0 and 2048 bytes. The name contains angle
    // brackets so that a test can see whether the HTML escapes them.
    JobSummary r{"p1", "0123456789abcdef", "Nightly <1>", status, "2s", 3, 2, 1, 0, 2048, "boom"};
    SendJobNotification(
        q(), key_, r,
        [&](const base::Context&, const std::vector<std::string>& to, std::string_view subject,
            std::string_view html, const SMTPConfig& cfg) {
          // Runs before reply is returned, so a send that is told to fail is still recorded.
          sent = SentMail{to, std::string(subject), std::string(html), cfg};
          return reply;
        });
    return sent;
  }
  // Searches everything gathered since logs_ was last cleared, so a test that compares several
  // runs has to clear it in between.
  bool logged(std::string_view level, std::string_view message) const {
    return logs_.find(fmt::format("\"level\":\"{}\"", level)) != std::string::npos &&
           logs_.find(fmt::format("\"message\":\"{}\"", message)) != std::string::npos;
  }

  std::string key_;
  std::string logs_;
};

TEST_F(NotifyTest, SendsByTheGlobalRuleWithTheStoredSettings) {
  // The recipients carry outer blanks and an empty middle entry: splitting at the commas and
  // trimming leaves two addresses, which is also the count expected in the log.
  settings(1, " ops@example.org, ,dev@example.org ", *crypto::Encrypt("s3cret", key_));
  auto sent = run("failure");  // the global rule's default sends failures
  ASSERT_TRUE(sent) << logs_;
  EXPECT_EQ(sent->to, (std::vector<std::string>{"ops@example.org", "dev@example.org"}));
  // The subject is plain text and keeps "<1>" as it is, while the HTML must show it as
  // "&lt;1&gt;". The "2 / 3" below is done files over total files.
  EXPECT_EQ(sent->subject, "Varnel Handler — Job failure: Nightly <1>");
  EXPECT_NE(sent->html.find("Nightly &lt;1&gt;"), std::string::npos);
  EXPECT_NE(sent->html.find("2 / 3"), std::string::npos);
  EXPECT_EQ(sent->cfg.Host, "smtp.example.org");
  EXPECT_EQ(sent->cfg.Port, 2525);
  EXPECT_EQ(sent->cfg.From, "varnel@example.org");
  EXPECT_EQ(sent->cfg.FromName, "Varnel");
  EXPECT_EQ(sent->cfg.Username, "mailer");
  EXPECT_EQ(sent->cfg.Password, "s3cret");
  EXPECT_EQ(sent->cfg.Encryption, "starttls");
  EXPECT_TRUE(logged("info", "job notification email sent")) << logs_;
  EXPECT_NE(logs_.find("\"recipients\":2"), std::string::npos) << logs_;
  EXPECT_EQ(logs_.find("s3cret"), std::string::npos) << "the password must never be logged";
}

TEST_F(NotifyTest, PairRuleReplacesTheGlobalRule) {
  settings(1, "ops@example.org", "");
  // The global rule would send every status and the pair rule only success. A skipped failure
  // therefore shows that the pair rule stands in for the global one and is not combined with it.
  globalRule(1, 1, 1);
  pairRule(1, 0, 0);
  EXPECT_FALSE(run("failure"));
  EXPECT_TRUE(logged("debug", "notification rule says skip"));
  auto sent = run("success");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->cfg.Password, "");  // no stored password: none to open
}

TEST_F(NotifyTest, Skips) {
  struct Case {
    const char* name;
    std::function<void(NotifyTest&)> arrange;
    const char* status;
    const char* level;
    const char* message;
  };
  auto enabled = [](NotifyTest& t) { t.settings(1, "ops@example.org", ""); };
  const Case cases[] = {
      {"only 1 sends",
       [&](NotifyTest& t) {
         enabled(t);
         // The success flag is 2: a flag counts as set only when it equals 1, not when it is
         // merely nonzero.
         t.globalRule(2, 1, 0);
       },
       "success", "debug", "notification rule says skip"},
      {"warning flag off", enabled, "warning", "debug", "notification rule says skip"},
      {"unknown status",
       [&](NotifyTest& t) {
         enabled(t);
         // All three flags are on, so the skip can come only from the status, which matches none
         // of them.
         t.globalRule(1, 1, 1);
       },
       "cancelled", "debug", "notification rule says skip"},
      {"no rules",
       [&](NotifyTest& t) {
         enabled(t);
         // Deletes the global row that the loop inserted just before calling arrange.
         t.sql("DELETE FROM notification_rules");
       },
       "failure", "debug", "no notification rules found, skipping email"},
      {"no settings", [](NotifyTest&) {}, "failure", "debug",
       "no email settings configured, skipping notification"},
      {"disabled", [](NotifyTest& t) { t.settings(0, "ops@example.org", ""); }, "failure", "debug",
       "email notifications disabled, skipping"},
      {"no recipients", [](NotifyTest& t) { t.settings(1, "", ""); }, "failure", "debug",
       "no email recipients configured, skipping"},
      {"password sealed under another key",
       [](NotifyTest& t) {
         // Sealed under a fresh key instead of key_, so opening it fails. This is the one case
         // here that expects an error event.
         t.settings(1, "ops@example.org", *crypto::Encrypt("pw", *crypto::GenerateKey()));
       },
       "failure", "error", "failed to decrypt SMTP password for notification"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one database, so each starts without settings and with one global rule that
    // sends failures only. The "warning flag off" case relies on that default.
    sql("DELETE FROM email_settings");
    sql("DELETE FROM notification_rules");
    sql("INSERT INTO notification_rules (id, pair_id, on_success, on_failure, on_warning) "
        "VALUES ('global', '', 0, 1, 0)");
    logs_.clear();
    c.arrange(*this);
    EXPECT_FALSE(run(c.status));
    EXPECT_TRUE(logged(c.level, c.message)) << logs_;
  }
}

TEST_F(NotifyTest, FailedSendIsLoggedNotReturned) {
  settings(1, "ops@example.org", "");
  // run() returns a mail although the reply is an error, because the recorder was reached; the
  // failure shows up only in the log.
  ASSERT_TRUE(run("failure", base::fail("dial: dial tcp 10.0.0.1:25: i/o timeout")));
  EXPECT_TRUE(logged("error", "failed to send job notification email")) << logs_;
  EXPECT_NE(logs_.find("\"error\":\"dial: dial tcp 10.0.0.1:25: i/o timeout\""), std::string::npos);

  // Recipients made only of commas and blanks pass the check and fail in Send itself.
  sql("UPDATE email_settings SET recipients = ' , ,'");
  logs_.clear();
  JobSummary r{"p1", "j", "Nightly", "failure", "1s", 1, 0, 1, 0, 0, ""};
  // With no sender given, the real Send runs. The pieces of " , ," are all blank and are dropped,
  // so Send gets an empty list and returns before it dials.
  SendJobNotification(q(), key_, r);
  EXPECT_TRUE(logged("error", "failed to send job notification email")) << logs_;
  EXPECT_NE(logs_.find("\"error\":\"no recipients specified\""), std::string::npos) << logs_;
}

}  // namespace
}  // namespace varnel::email
