/*
 * Checks the audit page and its JSON API through a signed-in client against a test server. The
 * fixture writes a known set of rows straight through the queries, and the tests then read them
 * back by filter, page, date and offset. Signing in writes audit rows of its own, so exact totals
 * are asserted only under a filter that leaves those out. The last test drives the session
 * middleware and the audit writer directly, to see which address a row records.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/auth/cookies.hpp"
#include "internal/database/queries/queries.hpp"
#include "internal/server/middleware/session.hpp"
#include "internal/server/server_testing.hpp"

namespace varnel::server {
namespace {

using testing::Client;
using testing::TestServer;

class Audit : public ::testing::Test {
 protected:
  // Runs before each test on a fresh fixture, so rows added by one test do not count in another.
  void SetUp() override {
    client_ = std::make_unique<Client>(ts_.signedIn());
    auto q = database::queries::New(ts_.db());
    const auto& bg = base::Context::background();
    // 120 rows make two full pages of 50 and a last one of 20, which covers a first, a middle and
    // a last page.
    for (int i = 0; i < 120; ++i)
      ASSERT_TRUE(q.InsertAuditLog(bg, {"u1", "admin", "create", "pair", std::to_string(i),
                                        "Pair " + std::to_string(i), "Created job", "127.0.0.1"}));
    // Only the first of the three has an entity name, so the update below and the search for
    // "nightly" each hit a single row.
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(q.InsertAuditLog(
          bg, {"u1", "admin", "delete", "connection", "c", i == 0 ? "Nightly Backup" : "",
               "Deleted connection", "127.0.0.1"}));
    // One row on a known day, at its last hour.
    ASSERT_TRUE(ts_.db()->exec(bg,
                               "UPDATE audit_log SET created_at = '2026-03-05 23:30:00' WHERE "
                               "entity_name = 'Nightly Backup'"));
  }

  nlohmann::json api(const std::string& query) {
    auto r = client_->get("/api/audit" + query);
    // A wrong status is reported with the query that caused it, but the body is still parsed, so
    // an answer that is not JSON ends the test with an exception.
    EXPECT_EQ(r.status, 200) << query;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    return nlohmann::json::parse(r.body);
  }

  // Counts table rows by the class of their detail cell. Searching on from at + 1 steps past the
  // match just counted; from at itself the loop would never end.
  static int rows(const std::string& html) {
    int n = 0;
    for (auto at = html.find("class=\"audit-detail\""); at != std::string::npos;
         at = html.find("class=\"audit-detail\"", at + 1))
      ++n;
    return n;
  }

  // Declared before the client so that it is destroyed after it.
  TestServer ts_;
  std::unique_ptr<Client> client_;
};

// The filter narrows the log to the fixture's 120 pair rows. Page "0" and page "abc" must both
// show the first page, with a next link and no previous one.
TEST_F(Audit, PagesOfFiftyWithLinksInKeyOrder) {
  struct Case {
    std::string page;
    int rows;
    bool prev, next;
  } cases[] = {{"1", 50, false, true},
               {"2", 50, true, true},
               {"3", 20, true, false},
               {"0", 50, false, true},
               {"abc", 50, false, true}};
  for (const auto& c : cases) {
    auto r = client_->get("/audit?resource=pair&action=create&page=" + c.page);
    ASSERT_EQ(r.status, 200) << c.page;
    EXPECT_EQ(rows(r.body), c.rows) << c.page;
    EXPECT_EQ(r.body.find(">Previous<") != std::string::npos, c.prev) << c.page;
    EXPECT_EQ(r.body.find(">Next<") != std::string::npos, c.next) << c.page;
    EXPECT_NE(r.body.find("120 entries"), std::string::npos) << c.page;
  }
  auto first = client_->get("/audit?resource=pair&action=create");
  // The request names resource before action, yet the link must come out in key order. The
  // ampersands are escaped because the link sits in an HTML attribute.
  EXPECT_NE(first.body.find("href=\"/audit?action=create&amp;page=2&amp;resource=pair\""),
            std::string::npos);
  EXPECT_NE(first.body.find("page 1 of 3"), std::string::npos);
  EXPECT_NE(first.body.find("class=\"active\">Audit<"), std::string::npos);
  // The filter lists offer every known value, the chosen one selected.
  EXPECT_NE(first.body.find("<option value=\"pair\" selected>pair</option>"), std::string::npos);
  // This value comes from the client's own sign-in, not from the rows inserted above.
  EXPECT_NE(first.body.find("<option value=\"auth.login\">auth.login</option>"), std::string::npos);

  // Clear appears as soon as a filter is set, even when nothing matches it, and is gone on the
  // bare page.
  auto none = client_->get("/audit?q=zzz");
  EXPECT_NE(none.body.find("No audit entries found."), std::string::npos);
  EXPECT_NE(none.body.find(">Clear<"), std::string::npos);
  EXPECT_EQ(client_->get("/audit").body.find(">Clear<"), std::string::npos);
}

TEST_F(Audit, DateBoundsTakeTheWholeDay) {
  // The moved row at 23:30 lies under the bound of 23:59:59. The total of 1 also relies on the
  // other rows, stamped when inserted, being later than that day.
  EXPECT_EQ(api("?to=2026-03-05")["total"], 1);
  EXPECT_EQ(api("?from=2026-03-05&to=2026-03-05")["total"], 1);
  // The bound for the day before ends at 23:59:59 on the 4th, which the row is past.
  EXPECT_EQ(api("?to=2026-03-04")["total"], 0);
  auto page = client_->get("/audit?to=2026-03-05");
  EXPECT_EQ(rows(page.body), 1);
  EXPECT_NE(page.body.find("value=\"2026-03-05\""), std::string::npos);
}

TEST_F(Audit, ApiFiltersLimitsAndOffsets) {
  auto all = api("");
  ASSERT_TRUE(all["logs"].is_array());
  EXPECT_EQ(all["logs"].size(), 50u);
  std::int64_t total = all["total"];
  // 120 and 3 rows from the fixture, plus what signing in wrote.
  EXPECT_GE(total, 123);
  EXPECT_EQ(api("?limit=500")["logs"].size(), 50u);
  // The addition binds before the comparison, so this expects the smaller of total and 200: a
  // total of 124 expects 124 rows.
  EXPECT_EQ(api("?limit=200")["logs"].size(), 123u + (total - 123) > 200 ? 200u : total);
  // A negative offset reads as 0, so the first row is the same as without one; offset 1 begins at
  // the second.
  EXPECT_EQ(api("?limit=2&offset=-1")["logs"][0]["id"], all["logs"][0]["id"]);
  EXPECT_EQ(api("?limit=2&offset=1")["logs"][0]["id"], all["logs"][1]["id"]);

  // The stored name has a capital N, so this also shows that the search ignores case.
  auto search = api("?q=nightly");
  EXPECT_EQ(search["total"], 1);
  const auto& row = search["logs"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : row.items())
    keys.push_back(k);
  EXPECT_EQ(keys.size(), 10u);
  EXPECT_EQ(row["entity_name"], "Nightly Backup");
  EXPECT_EQ(api("?resource=connection&action=delete")["total"], 3);
  auto empty = api("?resource=nothing");
  EXPECT_TRUE(empty["logs"].is_array());
  EXPECT_EQ(empty["logs"].size(), 0u);
  EXPECT_EQ(empty["total"], 0);
}

TEST_F(Audit, RowsTakeTheSessionsRecordedAddress) {
  auto session =
      ts_.server().authService().Login("admin", testing::kAdminPassword, "203.0.113.9:4000", "");
  ASSERT_TRUE(session);
  http::Request req;
  req.method = "GET";
  req.setTarget("/x");
  // Differs from the address given at login, so the row shows which of the two was taken.
  req.remoteAddr = "127.0.0.1:5555";
  req.headers.add("Cookie", std::string(auth::kSessionCookie) + "=" + session->ID);
  http::Response res;
  // The audit call sits inside the wrapped handler because the session is attached to the request
  // by the middleware.
  auto h = middleware::RequireAuth(ts_.db())([&](http::Request& q, http::Response&) {
    ts_.server().auditLog(q, "connection", "c9", "Share", "create", "Created connection");
  });
  h(req, res);
  // And without a session, the request's own address.
  http::Request anon;
  anon.remoteAddr = "127.0.0.1:6000";
  ts_.server().auditLog(anon, "pair", "p", "", "delete", "Deleted job");

  // The fixture inserts no created connection and no deleted pair, so each of these filters finds
  // just the row written above.
  auto created = api("?resource=connection&action=create");
  ASSERT_EQ(created["total"], 1);
  EXPECT_EQ(created["logs"][0]["ip_address"], "203.0.113.9:4000");
  EXPECT_EQ(created["logs"][0]["username"], "admin");
  EXPECT_EQ(created["logs"][0]["entity_name"], "Share");
  auto deleted = api("?resource=pair&action=delete");
  ASSERT_EQ(deleted["total"], 1);
  EXPECT_EQ(deleted["logs"][0]["ip_address"], "127.0.0.1:6000");
}

}  // namespace
}  // namespace varnel::server
