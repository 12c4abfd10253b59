/*
 * Runs the bandwidth schedule endpoints over HTTP against one test server and checks the JSON
 * replies, the stored rows and the name of the rule in force. The server and its signed-in client
 * are made once for the suite; before a test starts, the table is emptied and the rules are
 * reloaded, so tests share the server but no schedules. Changes go in through the endpoints and
 * their effect is read back from the list reply, which carries both the rows and the active rule.
 * The number derived from a row id is tested without a server.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/server/handlers_bandwidth.hpp"
#include "internal/server/json_client_testing.hpp"
#include "internal/transfer/engine/engine.hpp"

namespace varnel::server {
namespace {

using nlohmann::json;
using testing::Client;
using testing::parsed;
using testing::postJson;
using testing::TestServer;

class Bandwidth : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for every test, so what must outlive a single test is kept
  // in static members and made here.
  static void SetUpTestSuite() {
    ts_ = new TestServer();
    client_ = new Client(ts_->signedIn());
  }
  static void TearDownTestSuite() {
    // The client was made from the server, so it goes first, while the server still exists.
    delete client_;
    delete ts_;
  }
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so no test runs on rows left by
    // another.
    ASSERT_TRUE(ts_->db()->exec(base::Context::background(), "DELETE FROM bandwidth_schedules"));
    reload();
  }
  // The manager follows the table only through the endpoints; a direct delete needs this.
  static void reload() { loadBandwidthSchedules(ts_->server().queries(), *ts_->server().engine()); }

  static json list() {
    auto r = client_->get("/api/bandwidth-schedules");
    // These are EXPECT checks, so the body is still parsed and returned to the caller after a
    // mismatch.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    return parsed(r);
  }
  // A rule that holds all day, every day.
  static std::string always(const std::string& name, int priority, int enabled = 1) {
    // 24:00 is the top of the accepted range. With all seven days listed, the rule in force does
    // not depend on when the test runs.
    json body = {{"name", name},        {"days", "0,1,2,3,4,5,6"}, {"start_time", "00:00"},
                 {"end_time", "24:00"}, {"bandwidth_mbps", 5},     {"enabled", enabled},
                 {"priority", priority}};
    auto r = postJson(*client_, "/api/bandwidth-schedules", body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return parsed(r)["schedule"]["id"].get<std::string>();
  }

  static TestServer* ts_;
  static Client* client_;
};
TestServer* Bandwidth::ts_ = nullptr;
Client* Bandwidth::client_ = nullptr;

TEST_F(Bandwidth, EmptyListAndStoredRowShapes) {
  // The whole reply is compared: with no rule in force, active_rule is present and empty, not left
  // out.
  EXPECT_EQ(list(), json::parse(R"({"active_rule":"","schedules":[],"status":"ok"})"));

  // The window runs past midnight and the body has an unknown member; neither is a reason to
  // refuse it.
  auto r = postJson(*client_, "/api/bandwidth-schedules",
                    R"({"name":"Night","days":"1,2","start_time":"22:00","end_time":"06:00",
                        "bandwidth_mbps":3,"priority":2,"extra":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto created = parsed(r);
  EXPECT_EQ(created["status"], "ok");
  const auto& row = created["schedule"];
  // The stored row in column order; enabled was left out and is stored as 0.
  EXPECT_TRUE(r.body.starts_with(R"({"schedule":{"id":")")) << r.body;
  // Searched in the raw text because a parsed json object keeps its keys sorted, which would hide
  // the order they were sent in.
  EXPECT_NE(r.body.find(R"("name":"Night","days":"1,2","start_time":"22:00")"), std::string::npos);
  EXPECT_EQ(row["name"], "Night");
  EXPECT_EQ(row["enabled"], 0);
  EXPECT_EQ(row["bandwidth_mbps"], 3);
  EXPECT_EQ(row["days"], "1,2");
  EXPECT_EQ(list()["schedules"].size(), 1u);
}

TEST_F(Bandwidth, CapsBeyond32BitsAreStored) {
  // 3000000000 is above the signed 32-bit maximum of 2147483647. 8796093022207 is the largest
  // value accepted; InvalidBodies sends one more and is refused.
  for (std::int64_t mbps : {std::int64_t{3000000000}, std::int64_t{8796093022207}}) {
    json body = {{"name", "big"}, {"bandwidth_mbps", mbps}};
    auto r = postJson(*client_, "/api/bandwidth-schedules", body.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parsed(r)["schedule"]["bandwidth_mbps"], mbps);
  }
}

TEST_F(Bandwidth, InvalidBodies) {
  // One refused request per entry. Targets ending in an id are updates, the others are creates;
  // the same limits hold for both.
  struct Case {
    std::string target, body;
    int status;
    std::string error;
  } cases[] = {
      {"/api/bandwidth-schedules", "not json", 400, "invalid request"},
      {"/api/bandwidth-schedules", R"({"name":"x","bandwidth_mbps":1.5})", 400, "invalid request"},
      {"/api/bandwidth-schedules", R"({"name":"x","bandwidth_mbps":"10"})", 400, "invalid request"},
      {"/api/bandwidth-schedules", R"({"name":7})", 400, "invalid request"},
      {"/api/bandwidth-schedules", R"({"days":"1"})", 400, "name is required"},
      {"/api/bandwidth-schedules/abc", R"({"enabled":"1"})", 400, "invalid request"},
      {"/api/bandwidth-schedules", R"({"name":"x","bandwidth_mbps":8796093022208})", 400,
       "bandwidth_mbps must be at most 8796093022207"},
      {"/api/bandwidth-schedules/abc", R"({"bandwidth_mbps":18446744073709551615})", 400,
       "bandwidth_mbps must be at most 8796093022207"},
      // Beyond 64 bits the number is still whole and gets the same answer.
      {"/api/bandwidth-schedules", R"({"name":"x","bandwidth_mbps":18446744073709551616})", 400,
       "bandwidth_mbps must be at most 8796093022207"},
      {"/api/bandwidth-schedules", R"({"name":"x","priority":2147483648})", 400,
       "priority must be at most 2147483647"},
      {"/api/bandwidth-schedules/abc", R"({"priority":-2147483649})", 400,
       "priority must be at least -2147483648"},
      {"/api/bandwidth-schedules", R"({"name":"x","priority":1e30})", 400,
       "priority must be at most 2147483647"},
      {"/api/bandwidth-schedules", R"({"name":"x","priority":1.5})", 400, "invalid request"},
      {"/api/bandwidth-schedules", R"({"name":"x","priority":"2"})", 400, "invalid request"},
      // Times outside the clock would wrap once turned into minutes.
      {"/api/bandwidth-schedules", R"({"name":"x","end_time":"71582789:00"})", 400,
       "end_time must be a time from 00:00 to 24:00"},
      {"/api/bandwidth-schedules", R"({"name":"x","start_time":"25:00"})", 400,
       "start_time must be a time from 00:00 to 24:00"},
      {"/api/bandwidth-schedules", R"({"name":"x","start_time":"12:60"})", 400,
       "start_time must be a time from 00:00 to 24:00"},
      {"/api/bandwidth-schedules/abc", R"({"start_time":"-1:00"})", 400,
       "start_time must be a time from 00:00 to 24:00"},
      {"/api/bandwidth-schedules/abc", R"({"end_time":"24:01"})", 400,
       "end_time must be a time from 00:00 to 24:00"},
      {"/api/bandwidth-schedules", R"({"name":"x","end_time":"99999999999999999999:00"})", 400,
       "end_time must be a time from 00:00 to 24:00"},
  };
  for (const auto& c : cases) {
    // No row has the id "abc". An empty update of an unknown id is answered with 200 elsewhere in
    // these tests, so the 400 here comes from the body.
    auto r = postJson(*client_, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(parsed(r), json({{"error", c.error}})) << c.body;
  }
  // A refused create must not leave a row behind.
  EXPECT_TRUE(list()["schedules"].empty());
  // A name of blanks is a name; an update may clear it.
  auto id = always("   ", 0);
  auto r = postJson(*client_, "/api/bandwidth-schedules/" + id, R"({"name":""})");
  EXPECT_EQ(parsed(r), json({{"status", "ok"}}));
  EXPECT_EQ(list()["schedules"][0]["name"], "");
}

TEST_F(Bandwidth, RuleInForceFollowsEveryChange) {
  auto high = always("Office", 5);
  always("Fallback", 1);
  always("Off", 9, 0);  // stored and listed, never in force
  // Of the enabled rules the larger priority wins, 5 over 1. "Off" has 9 and would win if being
  // disabled did not rule it out.
  EXPECT_EQ(list()["active_rule"], "Office");
  EXPECT_EQ(list()["schedules"].size(), 3u);

  // Renaming the rule in force keeps it in force under its new name.
  json edit = {{"name", "Office hours"}, {"days", "0,1,2,3,4,5,6"}, {"start_time", "00:00"},
               {"end_time", "24:00"},    {"bandwidth_mbps", 7},     {"enabled", 1},
               {"priority", 5}};
  // The id in the path picks the row; the body carries the full set of fields with a new name and
  // cap.
  ASSERT_EQ(postJson(*client_, "/api/bandwidth-schedules/" + high, edit.dump()).status, 200);
  EXPECT_EQ(list()["active_rule"], "Office hours");

  // Disabling it hands over to the next rule; deleting that leaves the global settings.
  edit["enabled"] = 0;
  ASSERT_EQ(postJson(*client_, "/api/bandwidth-schedules/" + high, edit.dump()).status, 200);
  EXPECT_EQ(list()["active_rule"], "Fallback");
  auto fallback = list()["schedules"];
  std::string fallbackId;
  // The row is found by name, so the test does not depend on the order of the list.
  for (const auto& s : fallback)
    if (s["name"] == "Fallback") fallbackId = s["id"];
  auto del = postJson(*client_, "/api/bandwidth-schedules/" + fallbackId + "/delete", "");
  EXPECT_EQ(parsed(del), json({{"status", "ok"}}));
  // "Office hours" and "Off" are still stored but disabled, so rows alone put no rule in force.
  EXPECT_EQ(list()["active_rule"], "");
  // Unknown ids are no error.
  EXPECT_EQ(postJson(*client_, "/api/bandwidth-schedules/nope/delete", "").status, 200);
  EXPECT_EQ(postJson(*client_, "/api/bandwidth-schedules/nope", "{}").status, 200);
}

TEST_F(Bandwidth, ListFailureAnd500) {
  auto& db = *ts_->db();
  const auto& bg = base::Context::background();
  // With the table renamed, the queries behind both endpoints fail. The checks that follow are
  // EXPECT, not ASSERT, so a mismatch cannot skip the rename back that later tests rely on.
  ASSERT_TRUE(db.exec(bg, "ALTER TABLE bandwidth_schedules RENAME TO bs_away"));
  auto r = client_->get("/api/bandwidth-schedules");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(parsed(r), json({{"error", "failed to list schedules"}}));
  r = postJson(*client_, "/api/bandwidth-schedules", R"({"name":"x"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(parsed(r), json({{"error", "failed to create schedule"}}));
  ASSERT_TRUE(db.exec(bg, "ALTER TABLE bs_away RENAME TO bandwidth_schedules"));
}

TEST_F(Bandwidth, NeedsCSRFHeader) {
  // Sent with a Content-Type header alone, so the refusal is due to the absent CSRF header and not
  // to the body, which is a valid create.
  auto r = client_->request("POST", "/api/bandwidth-schedules", R"({"name":"x"})",
                            {"Content-Type: application/json"});
  EXPECT_EQ(r.status, 403);
  EXPECT_TRUE(list()["schedules"].empty());
}

TEST(ScheduleRuleID, StablePerRowAndDistinct) {
  EXPECT_EQ(scheduleRuleID("a1b2"), scheduleRuleID("a1b2"));
  // The ids differ in their last character, so the whole id has to count.
  EXPECT_NE(scheduleRuleID("a1b2"), scheduleRuleID("a1b3"));
  EXPECT_GE(scheduleRuleID("anything"), 0);
}

}  // namespace
}  // namespace varnel::server
