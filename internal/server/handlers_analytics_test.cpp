/*
 * Checks the window and pattern functions with tables of cases, and the routes through a signed-in
 * client against a test server. The fixture's tests share one server that is seeded once, so their
 * expected totals depend on that data and on each test leaving it as found. The test of very large
 * totals starts its own server, which keeps its extreme rows out of the shared figures.
 */
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "internal/base/timefmt.hpp"
#include "internal/server/handlers_analytics.hpp"
#include "internal/server/json_client_testing.hpp"

namespace varnel::server {
namespace {

using nlohmann::json;
using testing::Client;
using testing::parsed;
using testing::TestServer;

// A fixed now makes the expected texts exact. The cases show that an unknown period ignores its
// bounds ("x" and "y" do not appear), while a custom one passes even "soon" through unchanged.
TEST(AnalyticsWindow, Periods) {
  auto now = *base::parseSQLTime("2026-03-10 12:00:00");
  struct Case {
    std::string period, start, end, wantStart, wantEnd;
  } cases[] = {
      {"24h", "", "", "2026-03-09 12:00:00", "2026-03-10 12:00:00"},
      {"7d", "", "", "2026-03-03 12:00:00", "2026-03-10 12:00:00"},
      {"30d", "", "", "2026-02-08 12:00:00", "2026-03-10 12:00:00"},
      {"90d", "", "", "2025-12-10 12:00:00", "2026-03-10 12:00:00"},
      {"all", "", "", "2000-01-01 00:00:00", "2026-03-10 12:00:00"},
      {"foo", "x", "y", "2026-03-03 12:00:00", "2026-03-10 12:00:00"},
      {"custom", "", "", "2026-03-03 12:00:00", "2026-03-10 12:00:00"},
      {"custom", "2026-01-01 00:00:00", "soon", "2026-01-01 00:00:00", "soon"},
  };
  // The period is added to each message, since a failure would otherwise not tell which row of the
  // table it came from.
  for (const auto& c : cases) {
    auto w = analyticsWindow(c.period, c.start, c.end, now);
    EXPECT_EQ(w.start, c.wantStart) << c.period;
    EXPECT_EQ(w.end, c.wantEnd) << c.period;
  }
}

// Covers both replacements together ("a?c*" gives "a_c%"), the wrapping of plain text, and text
// with its own SQL wildcard, which is left unwrapped.
TEST(AnalyticsSearch, Patterns) {
  std::pair<const char*, const char*> cases[] = {{"*.pdf", "%.pdf"},
                                                 {"report", "%report%"},
                                                 {"a_b", "a_b"},
                                                 {"a?c*", "a_c%"},
                                                 {"100%", "100%"}};
  for (const auto& [q, want] : cases)
    EXPECT_EQ(searchPattern(q), want) << q;
}

// Jobs j1 to j3 are dated relative to the current time so that they stay inside the default seven
// days whenever the suite runs; the job from 2001 is reached by the "all" period.
class Analytics : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Created once for the suite, and before the client, which signs in through this server. The
    // seeding below needs it as well.
    ts_ = new TestServer();
    client_ = new Client(ts_->signedIn());
    exec(
        "INSERT INTO transfer_pairs (id, name, src_protocol, src_path, dst_protocol, dst_path) "
        "VALUES ('p1', 'Alpha', 'local', '/a', 'local', '/b'), "
        "('p2', 'Beta', 'local', '/a', 'local', '/b')");
    // Three recent jobs, two completed: 1000 bytes in 3 whole seconds.
    exec(
        "INSERT INTO jobs (id, pair_id, state, done_bytes, done_files, started_at, "
        "completed_at, created_at, error_message) VALUES "
        "('j1', 'p1', 'COMPLETED', 600, 2, datetime('now','-1 hour'), "
        "datetime('now','-1 hour','+2 seconds'), datetime('now','-1 hour'), ''), "
        "('j2', 'p2', 'COMPLETED', 400, 1, datetime('now','-2 hours'), "
        "datetime('now','-2 hours','+1 seconds'), datetime('now','-2 hours'), ''), "
        "('j3', 'p2', 'FAILED', 0, 0, datetime('now','-3 hours'), datetime('now','-3 hours'), "
        "datetime('now','-3 hours'), 'boom'), "
        "('old', 'p1', 'COMPLETED', 5, 1, '2001-01-01 00:00:00', '2001-01-01 00:00:01', "
        "'2001-01-01 00:00:00', '')");
    // The remainders fix the expected counts. Each of j1 to j3 gets 40 files, odd numbers make 60
    // pdf names, and multiples of 4 make 30 FAILED files. The size equals the file's number, so
    // sorting by size has no ties.
    for (int i = 0; i < 120; ++i)
      exec(
          fmt::format("INSERT INTO job_files (id, job_id, src_path, dst_path, size_bytes, state) "
                      "VALUES ('f{0:03d}', 'j{1}', '/src/doc{0:03d}.{2}', '/dst/doc{0:03d}', {0}, "
                      "'{3}')",
                      i, i % 3 + 1, i % 2 ? "pdf" : "txt", i % 4 ? "DONE" : "FAILED"));
    // w2 has just a log node, so the pair_id in that node's config must not show up in the filter
    // list. For w1, a repeated pair and a config that is not JSON are seeded on purpose.
    exec("INSERT INTO workflows (id, name) VALUES ('w1', 'Nightly'), ('w2', 'Empty')");
    exec(
        "INSERT INTO workflow_nodes (id, workflow_id, type, label, config) VALUES "
        "('n1', 'w1', 'transfer', 'a', '{\"pair_id\":\"p1\"}'), "
        "('n2', 'w1', 'transfer', 'b', '{\"pair_id\":\"p1\"}'), "
        "('n3', 'w1', 'transfer', 'c', 'not json'), "
        "('n4', 'w2', 'log', 'd', '{\"pair_id\":\"p2\"}')");
  }
  static void TearDownTestSuite() {
    // Deleted in reverse order of creation, so the client is gone before the server it came from.
    delete client_;
    delete ts_;
  }
  // Returns void because ASSERT_TRUE needs it. A failed assertion leaves this helper but not its
  // caller, so later statements still run.
  static void exec(const std::string& sql) {
    auto r = ts_->db()->exec(base::Context::background(), sql);
    ASSERT_TRUE(r) << r.error().message();
  }
  // For targets expected to answer 200 with JSON; failure answers are fetched through client_
  // directly, as their bodies are plain text.
  static json get(const std::string& target) {
    auto r = client_->get(target);
    EXPECT_EQ(r.status, 200) << target << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    return parsed(r);
  }

  static TestServer* ts_;
  static Client* client_;
};
TestServer* Analytics::ts_ = nullptr;
Client* Analytics::client_ = nullptr;

// The default period sees j1 to j3 and not the old job, which is why the total is 3 here and 4 for
// "all".
TEST_F(Analytics, ReportTotalsAndRates) {
  auto r = get("/api/analytics");
  EXPECT_EQ(r["period"], "7d");
  EXPECT_EQ(r["total_jobs"], 3);
  EXPECT_EQ(r["completed_jobs"], 2);
  EXPECT_EQ(r["failed_jobs"], 1);
  EXPECT_DOUBLE_EQ(r["success_rate"].get<double>(), 66.66666666666667);
  // 1000 bytes over 2 + 1 + 0 seconds, with the fraction dropped.
  EXPECT_EQ(r["avg_bytes_per_sec"], 333);
  EXPECT_EQ(r["total_bytes"], 1000);
  ASSERT_EQ(r["top_pairs"].size(), 2u);
  EXPECT_EQ(r["top_pairs"][0]["pair_name"], "Alpha");
  ASSERT_EQ(r["recent_failures"].size(), 1u);
  // Recent failures carry the pair's name but not its id.
  EXPECT_FALSE(r["recent_failures"][0].contains("pair_id"));
  EXPECT_EQ(r["recent_failures"][0]["error_message"], "boom");
  // Keys in ascending order, records in declared order.
  auto raw = client_->get("/api/analytics?period=all").body;
  // Checked on the raw text because nlohmann::json sorts its keys, so a parsed body could not show
  // the order that was sent.
  EXPECT_TRUE(raw.starts_with("{\"avg_bytes_per_sec\":")) << raw;
  EXPECT_NE(raw.find("{\"pair_id\":\"p1\",\"pair_name\":\"Alpha\",\"job_count\":2"),
            std::string::npos)
      << raw;
  EXPECT_EQ(get("/api/analytics?period=all")["start_date"], "2000-01-01 00:00:00");
  EXPECT_EQ(get("/api/analytics?period=all")["total_jobs"], 4);
  // The unknown period is echoed back even though the window falls back to seven days.
  EXPECT_EQ(get("/api/analytics?period=foo")["period"], "foo");
}

// Sizes and file counts that sum past 64 bits (two jobs of the largest) hold the totals at the
// largest figure: every report still answers, for the whole history too.
TEST(AnalyticsSums, TotalsPastSixtyFourBitsStopAtTheLargest) {
  TestServer ts;
  Client client = ts.signedIn();
  auto exec = [&](const std::string& sql) {
    auto r = ts.db()->exec(base::Context::background(), sql);
    ASSERT_TRUE(r) << r.error().message();
  };
  exec(
      "INSERT INTO transfer_pairs (id, name, src_protocol, src_path, dst_protocol, dst_path) "
      "VALUES ('p1', 'Alpha', 'local', '/a', 'local', '/b')");
  exec(
      "INSERT INTO jobs (id, pair_id, state, done_bytes, done_files, skipped_files, failed_files, "
      "started_at, completed_at, created_at) VALUES "
      "('j1', 'p1', 'COMPLETED', 9223372036854775807, 9223372036854775807, 9223372036854775807, "
      "9223372036854775807, datetime('now','-1 hour'), datetime('now','-1 hour','+2 seconds'), "
      "datetime('now','-1 hour')), "
      "('j2', 'p1', 'COMPLETED', 9223372036854775807, 9223372036854775807, 9223372036854775807, "
      "9223372036854775807, datetime('now','-1 hour'), datetime('now','-1 hour','+2 seconds'), "
      "datetime('now','-1 hour'))");
  // Each job alone already holds this value in its size and count columns, so the sum of two
  // cannot fit in 64 bits.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  for (const char* period : {"7d", "all"}) {
    SCOPED_TRACE(period);
    auto r = client.get(std::string("/api/analytics?period=") + period);
    ASSERT_EQ(r.status, 200) << r.body;
    auto body = parsed(r);
    for (const char* total : {"total_bytes", "total_files", "total_skipped", "total_failed_files"})
      EXPECT_EQ(body[total], kMax) << total;
    // Two jobs of 2 seconds each make 4 seconds, divided into the capped byte total.
    EXPECT_EQ(body["avg_bytes_per_sec"], kMax / 4);
    // Both jobs have the same creation time, so they fall into one day and the row's own total is
    // capped as well.
    ASSERT_EQ(body["daily"].size(), 1u);
    EXPECT_EQ(body["daily"][0]["bytes_transferred"], kMax);
    ASSERT_EQ(body["throughput"].size(), 1u);
    EXPECT_EQ(body["throughput"][0]["bytes_transferred"], kMax);
    ASSERT_EQ(body["top_pairs"].size(), 1u);
    EXPECT_EQ(body["top_pairs"][0]["total_bytes"], kMax);
    EXPECT_EQ(body["top_pairs"][0]["total_files"], kMax);
  }
}

// The window lies before every seeded job. It checks that sums over no rows come out as 0 and
// lists as [] rather than null, and that the success rate does not divide by zero.
TEST_F(Analytics, EmptyWindowGivesZerosAndEmptyLists) {
  auto r =
      get("/api/analytics?period=custom&start=1990-01-01%2000:00:00&end=1990-02-01%2000:00:00");
  EXPECT_EQ(r["start_date"], "1990-01-01 00:00:00");
  EXPECT_EQ(r["end_date"], "1990-02-01 00:00:00");
  for (const char* k :
       {"total_jobs", "completed_jobs", "total_bytes", "avg_bytes_per_sec", "total_failed_files"})
    EXPECT_EQ(r[k], 0) << k;
  EXPECT_EQ(r["success_rate"], 0);
  for (const char* k : {"daily", "throughput", "top_pairs", "failure_breakdown", "recent_failures"})
    EXPECT_EQ(r[k], json::array()) << k;
}

TEST_F(Analytics, SearchPagesSortsAndFilters) {
  // Compared as a whole, so an additional key in the empty answer would fail the test.
  EXPECT_EQ(get("/api/analytics/search"), json::parse(R"({"count":0,"query":"","results":[]})"));

  // 30 is not an accepted page size and becomes 50, so the 60 pdf files fill one page and leave 10
  // for a second.
  auto r = get("/api/analytics/search?q=*.pdf&per_page=30");
  EXPECT_EQ(r["pattern"], "%.pdf");
  EXPECT_EQ(r["per_page"], 50);
  EXPECT_EQ(r["total_count"], 60);
  EXPECT_EQ(r["total_pages"], 2);
  EXPECT_EQ(r["count"], 50);

  // 120 files at 25 per page make 5 pages; page 99 is pulled back to the fifth, which holds the
  // remaining 20.
  auto last = get("/api/analytics/search?q=doc&per_page=25&page=99");
  EXPECT_EQ(last["total_count"], 120);
  EXPECT_EQ(last["page"], 5);
  EXPECT_EQ(last["count"], 20);

  auto bySize = get("/api/analytics/search?q=doc&sort=size&dir=asc&per_page=25");
  EXPECT_EQ(bySize["results"][0]["size_bytes"], 0);
  EXPECT_EQ(bySize["results"][1]["size_bytes"], 1);
  // The smallest file is number 0, which belongs to j1 and so to pair Alpha.
  EXPECT_EQ(bySize["results"][0]["pair_name"], "Alpha");
  // An unknown direction sorts descending, which puts the largest size, 119, first.
  auto sideways = get("/api/analytics/search?q=doc&sort=size&dir=sideways");
  EXPECT_EQ(sideways["results"][0]["size_bytes"], 119);
  // Only fixed expressions reach the statement.
  auto injected = get("/api/analytics/search?q=doc&sort=size;DROP%20TABLE%20jobs&dir=asc");
  // The unknown sort key falls back to the default order, and all 120 files are still found.
  EXPECT_EQ(injected["total_count"], 120);

  // Pieces are trimmed; each is a bound value.
  auto filtered = get("/api/analytics/search?q=doc&pair_ids=%20p1%20,p9&statuses=FAILED");
  // Divisible by both 3 and 4 means multiples of 12, and there are 10 of those from 0 to 119. The
  // unknown p9 adds nothing.
  EXPECT_EQ(filtered["total_count"], 10);  // j1's files (i % 3 == 0) that are FAILED
  for (const auto& row : filtered["results"]) {
    EXPECT_EQ(row["pair_id"], "p1");
    EXPECT_EQ(row["file_state"], "FAILED");
  }
  auto quoted = get("/api/analytics/search?q=doc&statuses=DONE')%20OR%20('1'='1");
  // Without a comma the whole text is one bound value, and no file has such a state. Were it part
  // of the SQL, the OR would match rows.
  EXPECT_EQ(quoted["total_count"], 0);
  EXPECT_EQ(get("/api/analytics/search?q=a_b")["pattern"], "a_b");
}

// The order of each list is part of what is compared, and in both cases the names come out
// alphabetically.
TEST_F(Analytics, FilterLists) {
  auto f = get("/api/analytics/filters");
  EXPECT_EQ(f["statuses"], json({"DONE", "FAILED", "SKIPPED", "PENDING", "TRANSFERRING"}));
  EXPECT_EQ(f["jobs"], json::parse(R"([{"id":"p1","name":"Alpha"},{"id":"p2","name":"Beta"}])"));
  // w1 lists p1 twice, once per step, and skips the step whose config cannot be parsed; w2 has no
  // pair_ids key at all.
  EXPECT_EQ(f["workflows"], json::parse(R"([{"id":"w2","name":"Empty"},
                            {"id":"w1","name":"Nightly","pair_ids":["p1","p1"]}])"));
}

TEST_F(Analytics, PageRenders) {
  auto r = client_->get("/analytics");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("Transfer Analytics"), std::string::npos);
  // Expects the page's own navigation entry to be marked as the active one.
  EXPECT_NE(r.body.find("class=\"active\">Analytics<"), std::string::npos);
}

// Last: breaks the jobs table for the failure answers, then mends it.
TEST_F(Analytics, FailedStatementsAnswerPlainText) {
  // Both routes read jobs, so their statements fail while the name is gone. The checks below use
  // EXPECT and not ASSERT, because an early exit would skip the rename back and leave the shared
  // database broken.
  exec("ALTER TABLE jobs RENAME TO jobs_away");
  auto r = client_->get("/api/analytics");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "query failed\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  auto s = client_->get("/api/analytics/search?q=doc");
  // The search's count fails first and is just logged; this 500 comes from the row query after it.
  EXPECT_EQ(s.status, 500);
  EXPECT_EQ(s.body, "search failed\n");
  exec("ALTER TABLE jobs_away RENAME TO jobs");
}

}  // namespace
}  // namespace varnel::server
