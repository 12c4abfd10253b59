/*
 * Drives the settings page, its forms and the e-mail test through a running test server, and calls
 * the password, uptime and update-view helpers directly. The fixture cases share one server and
 * one signed-in client, so what one case stores is still there for the next; cases that need an
 * empty e-mail table clear it first, and cases that alter the schema put it back. The audit and
 * password cases start servers of their own, because a password change ends the sessions. Form
 * results are read from the redirect's Location first, then from the database, the running engine
 * or the rendered page.
 */
#include <gtest/gtest.h>

#include <ctime>

#include <nlohmann/json.hpp>

#include "internal/crypto/crypto.hpp"
#include "internal/database/queries/queries.hpp"
#include "internal/server/handlers_settings.hpp"
#include "internal/server/json_client_testing.hpp"
#include "internal/testing/loopback.hpp"
#include "internal/transfer/engine/engine.hpp"

namespace varnel::server {
namespace {

using nlohmann::json;
using testing::Client;
using testing::parsed;
using testing::postJson;
using testing::TestServer;

// The members are static because gtest builds a new fixture object for each test while the server
// has to last for the whole suite. The first two form-related cases rely on that order: the
// defaults on the page and the missing priority_ratio row hold only until some case saves the
// priority form.
class Settings : public ::testing::Test {
 protected:
  // The client is made by the server, so the server has to exist first.
  static void SetUpTestSuite() {
    ts_ = new TestServer();
    client_ = new Client(ts_->signedIn());
  }
  // Reverse order of the setup: the client goes before the server it was made from.
  static void TearDownTestSuite() {
    delete client_;
    delete ts_;
  }
  // ASSERT_TRUE needs a void function and leaves only this helper, so a failed statement marks the
  // test as failed but the caller carries on with its next line.
  static void exec(const std::string& sql) {
    auto r = ts_->db()->exec(base::Context::background(), sql);
    ASSERT_TRUE(r) << r.error().message();
  }
  static database::queries::Queries q() { return database::queries::New(ts_->db()); }
  static std::string setting(const std::string& key) {
    auto v = q().GetSetting(base::Context::background(), key);
    return v ? *v : "<none>";
  }
  // The reply is the redirect itself, not the page it leads to, so callers can check status 303
  // and the Location.
  static testing::Reply post(const std::string& target, testing::Fields fields) {
    return client_->postForm(target, std::move(fields));
  }
  // EXPECT is used since ASSERT cannot return from a function with a result. The query carries the
  // outcome flags that a form's redirect would add.
  static std::string page(const std::string& query = "") {
    auto r = client_->get("/settings" + query);
    EXPECT_EQ(r.status, 200);
    return r.body;
  }
  static bool has(const std::string& body, const std::string& text) {
    return body.find(text) != std::string::npos;
  }

  static TestServer* ts_;
  static Client* client_;
};
TestServer* Settings::ts_ = nullptr;
Client* Settings::client_ = nullptr;

TEST_F(Settings, PageShowsSystemAndDefaults) {
  // Needs the database as migrated: a port, rule or ratio saved earlier would change the values
  // below.
  auto body = page();
  EXPECT_TRUE(has(body, "class=\"active\">Settings<"));
  EXPECT_TRUE(has(body, "linux/amd64"));
  EXPECT_TRUE(has(body, ts_->dir() + "/varnel.db"));
  EXPECT_TRUE(has(body, "No update check performed yet."));
  // With no e-mail row stored, the form falls back to port 587 and starttls.
  EXPECT_TRUE(has(body, "name=\"smtp_port\" value=\"587\""));
  EXPECT_TRUE(has(body, "<option value=\"starttls\" selected>"));
  // This hint belongs to the state without a stored password; once one is stored the page says
  // "Leave blank to keep current" instead.
  EXPECT_TRUE(has(body, "SMTP password or app password"));
  // The global rule as migrated: failure only.
  EXPECT_TRUE(has(body, "name=\"on_failure\" value=\"1\" checked"));
  EXPECT_FALSE(has(body, "name=\"on_success\" value=\"1\" checked"));
  // 80 is shown although no priority_ratio row exists yet, so it comes from a default and not from
  // the table.
  EXPECT_TRUE(has(body, "name=\"priority_ratio\" min=\"60\" max=\"100\" step=\"5\" value=\"80\""));
}

TEST_F(Settings, OutcomeLinesFromTheQuery) {
  // The rules form reports success with nok=1 while the other forms use "ok", so nok=ok must show
  // nothing. The emerr case decodes to "Failed to save: x<b>" and has to appear with the angle
  // brackets escaped, since the text comes straight from the address.
  struct Case {
    std::string query, text;
    bool shown;
  } cases[] = {
      {"?nok=1", "Notification rules saved.", true},
      {"?nok=ok", "Notification rules saved.", false},
      {"?pw=ok", "Password changed successfully.", true},
      {"?prio=ok", "Priority settings saved.", true},
      {"?eml=ok", "Email settings saved.", true},
      {"?emerr=Failed+to+save%3A+x%3Cb%3E", "Failed to save: x&lt;b&gt;", true},
      {"?err=Password+must+be+at+least+8+characters", "Password must be at least 8 characters",
       true},
  };
  // Each query is loaded as a page of its own, with no form posted: the lines depend on the query
  // alone.
  for (const auto& c : cases)
    EXPECT_EQ(has(page(c.query), c.text), c.shown) << c.query;
}

TEST_F(Settings, PriorityForm) {
  // 55 and 105 lie on either side of the 60-100 range, and "abc" is no number at all. The caps of
  // twenty digits do not fit 64 bits, yet the negative one is still reported as below zero and the
  // positive one as too large, so the sign has to survive the overflow. 8796093022208 is one more
  // than the largest accepted cap.
  struct Case {
    std::string ratio, cap, location;
  } cases[] = {
      {"55", "0", "/settings?err=Priority+ratio+must+be+60-100"},
      {"105", "0", "/settings?err=Priority+ratio+must+be+60-100"},
      {"abc", "0", "/settings?err=Priority+ratio+must+be+60-100"},
      {"80", "-1", "/settings?err=Max+bandwidth+must+be+0+or+greater"},
      {"80", "1.5", "/settings?err=Max+bandwidth+must+be+0+or+greater"},
      {"80", "-99999999999999999999", "/settings?err=Max+bandwidth+must+be+0+or+greater"},
      {"80", "8796093022208", "/settings?err=Max+bandwidth+must+be+at+most+8796093022207+MB%2Fs"},
      {"80", "99999999999999999999",
       "/settings?err=Max+bandwidth+must+be+at+most+8796093022207+MB%2Fs"},
  };
  for (const auto& c : cases) {
    auto r =
        post("/settings/priority", {{"priority_ratio", c.ratio}, {"max_bandwidth_mbps", c.cap}});
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("Location"), c.location) << c.ratio << " " << c.cap;
  }
  // In five of the refused posts the ratio of 80 was valid and only the cap was wrong. The key is
  // still missing, so both fields are checked before either is stored.
  EXPECT_EQ(setting("priority_ratio"), "<none>");

  auto ok = post("/settings/priority", {{"priority_ratio", "90"}, {"max_bandwidth_mbps", "0"}});
  EXPECT_EQ(ok.header("Location"), "/settings?prio=ok");
  EXPECT_EQ(setting("priority_ratio"), "90");
  EXPECT_EQ(setting("max_bandwidth_mbps"), "0");
  // The engine already runs with the saved pair, without a restart: ratio first, cap second.
  EXPECT_EQ(ts_->server().engine()->Bandwidth().CurrentConfig(),
            (std::pair<int, std::int64_t>{90, 0}));
  EXPECT_TRUE(has(page(), "step=\"5\" value=\"90\""));
  // Caps beyond 32 bits are taken as they are.
  ok = post("/settings/priority", {{"priority_ratio", "90"}, {"max_bandwidth_mbps", "3000000000"}});
  EXPECT_EQ(ok.header("Location"), "/settings?prio=ok");
  // 3000000000 is above 2147483647, the largest signed 32-bit value, so a cap narrowed to 32 bits
  // on its way to the engine would fail this comparison.
  EXPECT_EQ(ts_->server().engine()->Bandwidth().CurrentConfig(),
            (std::pair<int, std::int64_t>{90, 3000000000}));
  // Back to 90 and 0, the known state that the failed save below is compared with.
  ok = post("/settings/priority", {{"priority_ratio", "90"}, {"max_bandwidth_mbps", "0"}});

  // A failed write is reported, and what runs stays what is stored.
  exec(
      "CREATE TRIGGER no_cap BEFORE INSERT ON settings WHEN NEW.key = 'max_bandwidth_mbps' "
      "BEGIN SELECT RAISE(ABORT, 'cap refused'); END");
  // The trigger refuses only the cap, while the ratio of 70 is valid by itself. The engine must go
  // on reporting 90 and 0, so it may not take over the new ratio from a save that failed halfway.
  auto failed = post("/settings/priority", {{"priority_ratio", "70"}, {"max_bandwidth_mbps", "9"}});
  EXPECT_EQ(failed.status, 303);
  EXPECT_TRUE(failed.header("Location").starts_with("/settings?err=Failed+to+save"))
      << failed.header("Location");
  // The database's own text is carried into the message, with spaces encoded as plus signs.
  EXPECT_NE(failed.header("Location").find("cap+refused"), std::string::npos);
  EXPECT_EQ(ts_->server().engine()->Bandwidth().CurrentConfig(),
            (std::pair<int, std::int64_t>{90, 0}));
  // The database is shared by the suite, so a trigger left behind would make later cap inserts
  // fail.
  exec("DROP TRIGGER no_cap");
}

TEST_F(Settings, EmailFormCreatesThenUpdatesKeepingThePassword) {
  // With the table empty the first post has to create the row; the second then finds it and
  // updates.
  exec("DELETE FROM email_settings");
  // Fields are changed by position further down: index 1 is the port, index 5 the password, and
  // the last entry is enabled. Keep this order when adding a field. The padded host checks
  // trimming and the blank port checks the fallback to 587.
  testing::Fields form = {{"smtp_host", " mail.example.org "},
                          {"smtp_port", ""},
                          {"from_address", "a@example.org"},
                          {"from_name", "Ops"},
                          {"username", "ops"},
                          {"password", "s3cret"},
                          {"encryption", "tls"},
                          {"recipients", "x@example.org"},
                          {"enabled", "1"}};
  auto r = post("/settings/email", form);
  EXPECT_EQ(r.header("Location"), "/settings?eml=ok");
  auto row = q().GetEmailSettings(base::Context::background());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->SmtpHost, "mail.example.org");
  EXPECT_EQ(row->SmtpPort, 587);
  EXPECT_EQ(row->Enabled, 1);
  // The column holds encrypted text; it has to open with the server's own credential key.
  EXPECT_EQ(*crypto::Decrypt(row->Password, ts_->server().credentialKey()), "s3cret");

  form[1].second = "2525";
  // A blank password means "keep the stored one", not "clear it".
  form[5].second = "";
  form.pop_back();  // enabled left unticked
  EXPECT_EQ(post("/settings/email", form).header("Location"), "/settings?eml=ok");
  auto again = q().GetEmailSettings(base::Context::background());
  ASSERT_TRUE(again);
  // The same ID shows that the second post changed the first row and did not add another.
  EXPECT_EQ(again->ID, row->ID);
  EXPECT_EQ(again->SmtpPort, 2525);
  EXPECT_EQ(again->Enabled, 0);
  // The encrypted texts are compared without opening them, so the stored value itself was carried
  // over.
  EXPECT_EQ(again->Password, row->Password);
  auto body = page();
  EXPECT_TRUE(has(body, "Leave blank to keep current"));
  // The page may tell that a password is stored but must not contain its text.
  EXPECT_FALSE(has(body, "s3cret"));
  EXPECT_TRUE(has(body, "<option value=\"tls\" selected>"));
}

TEST_F(Settings, EmailFormNeverAddsASecondRowOnAReadFailure) {
  exec("DELETE FROM email_settings");
  // The read fails for another reason than "no row", while an insert would still land.
  exec("INSERT INTO email_settings (id, smtp_host) VALUES ('first', 'h')");
  exec("ALTER TABLE email_settings RENAME TO es_real");
  // In SQLite abs() of the smallest 64-bit integer raises an integer overflow error. Reading the
  // view therefore ends in an error, which the handler has to tell apart from an empty result.
  exec("CREATE VIEW email_settings AS SELECT * FROM es_real WHERE abs(-9223372036854775807 - 1)");
  // SQLite views take no inserts by themselves. The trigger passes them on to the real table, so a
  // handler that treats the failed read as "no row yet" would be caught by the count.
  exec(
      "CREATE TRIGGER es_insert INSTEAD OF INSERT ON email_settings BEGIN INSERT INTO es_real "
      "(id, smtp_host) VALUES (NEW.id, NEW.smtp_host); END");
  auto r = post("/settings/email", {{"smtp_host", "other"}});
  EXPECT_TRUE(r.header("Location").starts_with("/settings?emerr=Failed+to+save%3A+"))
      << r.header("Location");
  // Starts at -1, a count that no query gives, so a callback that never ran cannot pass for a
  // result. The real table is counted because the view cannot be read.
  std::int64_t rows = -1;
  ASSERT_TRUE(ts_->db()->queryOne(base::Context::background(), "SELECT COUNT(*) FROM es_real", {},
                                  [&](const database::Row& row) -> base::Status {
                                    rows = row.getInt(0);
                                    return {};
                                  }));
  EXPECT_EQ(rows, 1);
  // The view holds the name email_settings, so it has to go before the table can take the name
  // back. SQLite drops the view's trigger along with it.
  exec("DROP VIEW email_settings");
  exec("ALTER TABLE es_real RENAME TO email_settings");
  exec("DELETE FROM email_settings");
}

TEST_F(Settings, NotificationRules) {
  // Browsers leave unticked boxes out of a form, so an empty post means that all three are off,
  // including the failure flag that the migration had set.
  auto r = post("/settings/notifications", {});
  EXPECT_EQ(r.header("Location"), "/settings?nok=1");
  auto rule = q().GetGlobalNotificationRule(base::Context::background());
  ASSERT_TRUE(rule);
  EXPECT_EQ(std::tuple(rule->OnSuccess, rule->OnFailure, rule->OnWarning), std::tuple(0, 0, 0));
  // Only "1" counts as ticked: "yes" leaves the warning flag at 0, and the missing on_failure is
  // written as 0.
  post("/settings/notifications", {{"on_success", "1"}, {"on_warning", "yes"}});
  rule = q().GetGlobalNotificationRule(base::Context::background());
  EXPECT_EQ(std::tuple(rule->OnSuccess, rule->OnFailure, rule->OnWarning), std::tuple(1, 0, 0));
  EXPECT_TRUE(has(page(), "name=\"on_success\" value=\"1\" checked"));
}

TEST_F(Settings, EmailTestAnswers) {
  exec("DELETE FROM email_settings");
  // The first body is broken JSON and the second is valid JSON with the port as a string; both get
  // the same answer. In the third, test_to and from_address hold only spaces, which count as
  // blank.
  struct Case {
    std::string body;
    json want;
  } cases[] = {
      {"{", {{"status", "error"}, {"error", "Invalid request"}}},
      {R"({"smtp_port":"25"})", {{"status", "error"}, {"error", "Invalid request"}}},
      {R"({"smtp_host":"h","test_to":"  ","from_address":" "})",
       {{"status", "error"}, {"error", "No recipient for test email"}}},
  };
  for (const auto& c : cases) {
    auto r = postJson(*client_, "/api/email/test", c.body);
    // A refused test is still status 200; the page has to look at the status member of the body.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(parsed(r), c.want) << c.body;
  }
  // Nothing listens on the port: the send's own failure, still 200.
  int port = varnel::testing::freePort();
  // No test_to is given, so the sender's address serves as the recipient. The error beginning with
  // "dial" shows that the request passed the checks and failed at the connection.
  auto r = postJson(*client_, "/api/email/test",
                    json({{"smtp_host", "127.0.0.1"},
                          {"smtp_port", port},
                          {"encryption", "none"},
                          {"from_address", "a@example.org"}})
                        .dump());
  EXPECT_EQ(r.status, 200);
  auto got = parsed(r);
  EXPECT_EQ(got["status"], "error");
  EXPECT_TRUE(got["error"].get<std::string>().starts_with("dial")) << got;
}

TEST(StoredSMTPPassword, OnlyForTheStoredAccount) {
  std::string key = *crypto::GenerateKey();
  database::queries::EmailSetting stored;
  stored.SmtpHost = "mail.example.org";
  stored.SmtpPort = 587;
  stored.Username = "ops";
  stored.Encryption = "starttls";
  stored.Password = *crypto::Encrypt("s3cret", key);
  // Agrees with the stored row in host, port, user and encryption, the four values that decide
  // whether the password may be used. Its own password is blank.
  email::SMTPConfig same{"mail.example.org", 587, "a@example.org", "", "ops", "", "starttls"};
  struct Case {
    const char* what;
    std::function<void(email::SMTPConfig&)> change;
    std::string want;
  } cases[] = {
      {"same account", [](auto&) {}, "s3cret"},
      {"other host", [](auto& c) { c.Host = "evil.example"; }, ""},
      {"other port", [](auto& c) { c.Port = 25; }, ""},
      {"other user", [](auto& c) { c.Username = "root"; }, ""},
      {"other encryption", [](auto& c) { c.Encryption = "none"; }, ""},
  };
  for (const auto& c : cases) {
    // Each case changes one field of a fresh copy, so every one of the four is shown to be enough
    // to withhold the password.
    auto cfg = same;
    c.change(cfg);
    EXPECT_EQ(storedSMTPPassword(cfg, stored, key), c.want) << c.what;
  }
  // A different key cannot open the stored text; that failure reads as an empty password and not
  // as an error.
  EXPECT_EQ(storedSMTPPassword(same, stored, *crypto::GenerateKey()), "");
  // With nothing stored the answer is empty too, even for the matching account and key.
  stored.Password = "";
  EXPECT_EQ(storedSMTPPassword(same, stored, key), "");
}

TEST(Uptime, CompactForm) {
  using namespace std::chrono;
  // 26 hours stay 26h rather than turning into a day, the 900 milliseconds are dropped, and the
  // zero seconds are still printed.
  EXPECT_EQ(formatUptime(hours(26) + minutes(5) + milliseconds(900)), "26h5m0s");
  EXPECT_EQ(formatUptime(minutes(3) + seconds(7)), "3m7s");
  // 45.999 seconds give "45s": the fraction is cut, not rounded, and no leading 0m is written.
  EXPECT_EQ(formatUptime(seconds(45) + milliseconds(999)), "45s");
}

TEST(UpdateStatusView, OneLineOfFour) {
  // LastCheck keeps its default here, which the view takes as never checked.
  update::CheckStatus none;
  none.Current = "1.0.0";
  auto v = updateStatusView(none);
  EXPECT_TRUE(v["ShowNone"]);
  EXPECT_FALSE(v["Checked"]);

  update::CheckStatus latest = none;
  // 2026-12-14 16:05 local time.
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 mean December 2026.
  tm.tm_year = 126, tm.tm_mon = 11, tm.tm_mday = 14, tm.tm_hour = 16, tm.tm_min = 5;
  // -1 lets mktime work out whether daylight saving applies, so the time comes back as 4:05 PM in
  // the local zone.
  tm.tm_isdst = -1;
  latest.LastCheck = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  v = updateStatusView(latest);
  EXPECT_TRUE(v["ShowLatest"]);
  EXPECT_EQ(v["LastCheck"], "Dec 14, 2026 4:05 PM");

  // Keeps the check time of the successful case, so the error alone must switch the line from
  // latest to failed.
  update::CheckStatus failed = latest;
  failed.Error = "fetch failed";
  v = updateStatusView(failed);
  EXPECT_TRUE(v["ShowError"]);
  EXPECT_FALSE(v["ShowLatest"]);

  update::CheckStatus newer = latest;
  newer.Available = true;
  newer.Latest = "1.1.0";
  // An available update hides the other three lines whatever its address is; the address decides
  // only whether a download link is offered.
  for (auto [url, shown] :
       {std::pair{"https://example.org/get", true}, std::pair{"javascript:alert(1)", false},
        std::pair{"http://example.org/get", false}}) {
    newer.DownloadURL = url;
    v = updateStatusView(newer);
    EXPECT_EQ(v["HasDownload"], shown) << url;
    EXPECT_FALSE(v["ShowError"] || v["ShowLatest"] || v["ShowNone"]);
  }

  // The page writes its own "v" before the versions: one of the manifest's is dropped.
  newer.Latest = "v1.4.0";
  newer.Current = "v1.0.0";
  v = updateStatusView(newer);
  EXPECT_EQ(v["Latest"], "1.4.0");
  EXPECT_EQ(v["Current"], "1.0.0");
  // Just one leading "v" is removed, so "vv1.4.0" keeps its second.
  newer.Latest = "vv1.4.0";
  EXPECT_EQ(updateStatusView(newer)["Latest"], "v1.4.0");
}

// A server of its own, since the last form ends the session.
TEST(SettingsAudit, EachFormWritesItsRow) {
  TestServer ts;
  auto c = ts.signedIn();
  // "action|resource|resource_id|entity_name|detail|username" of the rows after `after`.
  auto rowsAfter = [&](std::int64_t after) {
    std::vector<std::string> rows;
    EXPECT_TRUE(ts.db()->query(
        base::Context::background(),
        "SELECT action, resource, resource_id, entity_name, detail, username FROM audit_log "
        "WHERE id > ? ORDER BY id",
        {after}, [&](const database::Row& row) -> base::Status {
          // Joins the six columns with bars, so an empty column shows as two bars in a row.
          std::string line = row.getText(0);
          for (int i = 1; i < 6; ++i)
            line += "|" + row.getText(i);
          rows.push_back(line);
          return {};
        }));
    return rows;
  };
  // The highest id so far marks where a case begins; COALESCE turns the NULL of an empty log into
  // 0.
  auto lastID = [&] {
    std::int64_t id = 0;
    EXPECT_TRUE(ts.db()->queryOne(base::Context::background(),
                                  "SELECT COALESCE(MAX(id), 0) FROM audit_log", {},
                                  [&](const database::Row& row) -> base::Status {
                                    id = row.getInt(0);
                                    return {};
                                  }));
    return id;
  };
  // The password change names the user by id, which is made at run time and so has to be read from
  // the table.
  std::string userID;
  ASSERT_TRUE(ts.db()->queryOne(base::Context::background(), "SELECT id FROM users", {},
                                [&](const database::Row& row) -> base::Status {
                                  userID = row.getText(0);
                                  return {};
                                }));
  // The password form is expected to write two rows: one about the user, with no username, and one
  // about the settings under the admin's name. It has to stay last, as c is signed out afterwards.
  struct Case {
    std::string target;
    testing::Fields form;
    std::vector<std::string> rows;
  } cases[] = {
      {"/settings/priority",
       {{"priority_ratio", "70"}, {"max_bandwidth_mbps", "5"}},
       {"update|settings|priority||ratio=70 max_bw=5|admin"}},
      {"/settings/email",
       {{"smtp_host", "mail.example.org"}, {"smtp_port", "25"}, {"encryption", "none"}},
       {"update|settings|email||Email settings updated|admin"}},
      {"/settings/notifications",
       {{"on_success", "1"}, {"on_warning", "1"}},
       {"update|settings|notification_rules||success=1 failure=0 warning=1|admin"}},
      {"/settings/password",
       {{"current_password", testing::kAdminPassword},
        {"new_password", "Longer123!"},
        {"confirm_password", "Longer123!"}},
       {"user.password_change|user|" + userID + "|||",
        "update|settings|password||Password changed|admin"}},
  };
  for (const auto& k : cases) {
    // Taken just before the post, so sign-in and earlier cases do not count. The whole list is
    // compared, which also catches an extra row or a wrong order.
    auto before = lastID();
    auto r = c.postForm(k.target, k.form);
    EXPECT_EQ(r.status, 303) << k.target;
    EXPECT_EQ(rowsAfter(before), k.rows) << k.target;
  }
}

// A server of its own: a successful change ends every session.
TEST(SettingsPassword, ChangeRulesAndSignOut) {
  TestServer ts;
  auto c = ts.signedIn();
  // A second session of the same user, used at the end to see whether the change reaches sessions
  // other than the one that made it.
  auto other = ts.signedIn();
  // Each case breaks one rule: the repeat differs, "Short1" has only six characters, or the
  // current password is wrong while the new pair is fine.
  struct Case {
    std::string current, next, confirm, location;
  } cases[] = {
      {testing::kAdminPassword, "Longer123", "Longer124",
       "/settings?err=New+passwords+do+not+match"},
      {testing::kAdminPassword, "Short1", "Short1",
       "/settings?err=Password+must+be+at+least+8+characters"},
      {"wrong-one", "Longer123", "Longer123", "/settings?err=current+password+is+incorrect"},
  };
  for (const auto& k : cases) {
    auto r = c.postForm("/settings/password", {{"current_password", k.current},
                                               {"new_password", k.next},
                                               {"confirm_password", k.confirm}});
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("Location"), k.location);
  }
  // The old password still works here and c is still signed in, so the three refusals changed
  // nothing.
  auto r = c.postForm("/settings/password", {{"current_password", testing::kAdminPassword},
                                             {"new_password", "Longer123!"},
                                             {"confirm_password", "Longer123!"}});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("Location"), "/login");
  // Max-Age=0 tells the browser to delete the session cookie at once.
  EXPECT_NE(r.setCookie("varnel_session").find("Max-Age=0"), std::string::npos)
      << r.setCookie("varnel_session");
  // This client kept its cookie, so the redirect to the login page shows that its session was
  // ended on the server.
  EXPECT_EQ(other.get("/settings").header("Location"), "/login");
}

}  // namespace
}  // namespace varnel::server
