/*
 * Checks the analytics queries against rows inserted with plain SQL. The fixture adds two pairs
 * before each test; a test then inserts jobs around or inside March 2026, runs the queries over
 * that window and compares whole rows. Byte counts are chosen so that a wrong total points to the
 * job that was wrongly counted or missed. The cases cover empty results, both window bounds, odd
 * start and end times, missing pairs and missing error messages.
 */
#include "internal/database/queries/analytics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/database/queries/fixture_testing.hpp"

namespace varnel::database::queries {
namespace {

using ::testing::IsEmpty;

// Integer results of aggregate columns are compared in this wrapped form, since those record
// fields are Value and not std::int64_t.
Value v(std::int64_t x) {
  return Value{x};
}
Value txt(const char* x) {
  return Value{std::string(x)};
}
// The expected day of jobs that have no start time.
const Value kNull{};

// Reaches the last second of the month, as the upper bound is inclusive and compared as text.
const AnalyticsWindowParams kMarch{"2026-03-01 00:00:00", "2026-03-31 23:59:59"};

// The tests fill this by position, so a new field belongs at the end, with a default. An error
// left out is non-null text; pass {} to store NULL instead.
struct Job {
  std::string id, pair, state, created;
  NullString started, completed;
  std::int64_t bytes = 0;
  NullString error = {"", true};
};

// Marks the text as present; {} in the same place stands for SQL NULL.
NullString t(const char* s) {
  return {s, true};
}

// Both helpers write by SQL directly, so the tests depend on no other query class for their data.
class AnalyticsTest : public testing::QueriesTest {
 protected:
  // The base set-up runs first, and the pairs go in before any job because the foreign key on
  // pair_id would reject a job without one.
  void SetUp() override {
    QueriesTest::SetUp();
    pair("p1", "Alpha");
    pair("p2", "Beta");
  }
  void pair(const std::string& id, const std::string& name) {
    sql("INSERT INTO transfer_pairs (id, name, src_protocol, src_path, dst_protocol, dst_path) "
        "VALUES (?, ?, 'local', '/a', 'local', '/b')",
        {id, name});
  }
  // Each job has 2 files done, 1 skipped, 1 failed and 4 in total, so expected file counts are
  // multiples of the number of jobs. The attempt columns are not set; the 0 and 3 expected in the
  // Failures test come from the table's defaults.
  void job(const Job& j) {
    sql("INSERT INTO jobs (id, pair_id, state, created_at, started_at, completed_at, done_bytes, "
        "done_files, skipped_files, failed_files, total_files, error_message) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, 2, 1, 1, 4, ?)",
        {j.id, j.pair, j.state, j.created, j.started, j.completed, j.bytes, j.error});
  }
};

TEST_F(AnalyticsTest, EmptyWindow) {
  // Created one second before the window but completed inside it: only the creation time decides.
  job({"j1", "p1", "COMPLETED", "2026-02-28 23:59:59", t("2026-02-28 23:59:59"),
       t("2026-03-01 00:00:09"), 100});

  auto sum = q().AnalyticsSummary(ctx, kMarch);
  ASSERT_TRUE(sum) << sum.error().message();
  // Queries without grouping still return a row, and its sums must be 0 rather than null.
  EXPECT_EQ(*sum, (AnalyticsSummaryRow{0, v(0), v(0), v(0), v(0), v(0), v(0), v(0)}));
  auto avg = q().AnalyticsAvgThroughput(ctx, kMarch);
  ASSERT_TRUE(avg) << avg.error().message();
  EXPECT_EQ(*avg, (AnalyticsAvgThroughputRow{v(0), v(0)}));

  auto daily = q().AnalyticsDailyHistory(ctx, kMarch);
  auto through = q().AnalyticsThroughputDaily(ctx, kMarch);
  auto top = q().AnalyticsTopPairs(ctx, kMarch);
  auto breakdown = q().AnalyticsFailureBreakdown(ctx, kMarch);
  auto recent = q().AnalyticsRecentFailures(ctx, kMarch);
  ASSERT_TRUE(daily && through && top && breakdown && recent);
  EXPECT_THAT(*daily, IsEmpty());
  EXPECT_THAT(*through, IsEmpty());
  EXPECT_THAT(*top, IsEmpty());
  EXPECT_THAT(*breakdown, IsEmpty());
  EXPECT_THAT(*recent, IsEmpty());
}

TEST_F(AnalyticsTest, WindowBoundsAreInclusive) {
  job({"first", "p1", "COMPLETED", "2026-03-01 00:00:00", {}, {}, 1});
  job({"last", "p1", "FAILED", "2026-03-31 23:59:59", {}, {}, 2});
  job({"after", "p1", "COMPLETED", "2026-04-01 00:00:00", {}, {}, 4});
  auto sum = q().AnalyticsSummary(ctx, kMarch);
  ASSERT_TRUE(sum) << sum.error().message();
  EXPECT_EQ(sum->TotalJobs, 2);
  // 1 + 2 from the two jobs on the bounds; counting the April job as well would give 7.
  EXPECT_EQ(sum->TotalBytes, v(3));
}

TEST_F(AnalyticsTest, SummaryAndDailyHistory) {
  job({"a", "p1", "COMPLETED", "2026-03-04 08:00:00", {}, {}, 10});
  job({"b", "p1", "FAILED", "2026-03-04 09:00:00", {}, {}, 20});
  job({"c", "p2", "CANCELLED", "2026-03-06 09:00:00", {}, {}, 30});
  // A state with no counter of its own: it raises the totals but none of the three state counts.
  job({"d", "p2", "RUNNING", "2026-03-06 10:00:00", {}, {}, 40});

  auto sum = q().AnalyticsSummary(ctx, kMarch);
  ASSERT_TRUE(sum) << sum.error().message();
  // Bytes are 10 + 20 + 30 + 40 = 100, and four jobs with 2 files done each give 8.
  EXPECT_EQ(*sum, (AnalyticsSummaryRow{4, v(1), v(1), v(1), v(100), v(8), v(4), v(4)}));

  auto daily = q().AnalyticsDailyHistory(ctx, kMarch);
  ASSERT_TRUE(daily) << daily.error().message();
  // 5 March has no jobs and so no row.
  EXPECT_EQ(*daily, (std::vector<AnalyticsDailyHistoryRow>{
                        {txt("2026-03-04"), 2, v(1), v(1), v(0), v(30)},
                        {txt("2026-03-06"), 2, v(0), v(0), v(1), v(70)},
                    }));
}

// Durations are whole seconds between the two times; 1 s must not round down to 0.
TEST_F(AnalyticsTest, ThroughputDurations) {
  job({"one-second", "p1", "COMPLETED", "2026-03-05 10:00:00", t("2026-03-05 10:00:00"),
       t("2026-03-05 10:00:01"), 1000});
  job({"one-hour", "p1", "COMPLETED", "2026-03-05 11:00:00", t("2026-03-05 11:00:00"),
       t("2026-03-05 12:00:00"), 2000});
  // Without an end the job adds its bytes and counts as a job, but adds 0 seconds.
  job({"no-end", "p1", "COMPLETED", "2026-03-05 12:00:00", t("2026-03-05 12:00:00"), {}, 4});
  // Must add 0 seconds, not take 5 away.
  job({"end-before-start", "p1", "COMPLETED", "2026-03-05 13:00:00", t("2026-03-05 13:00:05"),
       t("2026-03-05 13:00:00"), 8});
  job({"empty-end", "p1", "COMPLETED", "2026-03-05 14:00:00", t("2026-03-05 14:00:00"), t(""), 16});
  // Created one day, started the next: its start day counts here.
  job({"late", "p2", "COMPLETED", "2026-03-05 23:59:00", t("2026-03-06 00:00:10"),
       t("2026-03-06 00:00:40"), 32});
  job({"no-start", "p2", "COMPLETED", "2026-03-05 15:00:00", {}, {}, 64});
  // Has a full hour between its times, so it would show in the totals if failed jobs were let in.
  job({"failed", "p2", "FAILED", "2026-03-05 16:00:00", t("2026-03-05 16:00:00"),
       t("2026-03-05 17:00:00"), 128});

  auto through = q().AnalyticsThroughputDaily(ctx, kMarch);
  ASSERT_TRUE(through) << through.error().message();
  // The null day comes first because SQLite sorts NULL lowest. For 5 March the bytes are 1000 +
  // 2000 + 4 + 8 + 16 = 3028 and the seconds 1 + 3600 = 3601.
  EXPECT_EQ(*through, (std::vector<AnalyticsThroughputDailyRow>{
                          {kNull, v(64), 1, v(0)},
                          {txt("2026-03-05"), v(3028), 5, v(3601)},
                          {txt("2026-03-06"), v(32), 1, v(30)},
                      }));

  auto avg = q().AnalyticsAvgThroughput(ctx, kMarch);
  ASSERT_TRUE(avg) << avg.error().message();
  // The sums of the three rows above: 64 + 3028 + 32 bytes and 0 + 3601 + 30 seconds.
  EXPECT_EQ(*avg, (AnalyticsAvgThroughputRow{v(3124), v(3631)}));

  auto daily = q().AnalyticsDailyHistory(ctx, kMarch);
  ASSERT_TRUE(daily);
  ASSERT_EQ(daily->size(), 1u);
  EXPECT_EQ(daily->front().Day, txt("2026-03-05"));
  // By creation day all eight jobs fall on 5 March, the late starter and the failed one included.
  EXPECT_EQ(daily->front().TotalJobs, 8);
}

TEST_F(AnalyticsTest, TopPairs) {
  job({"a", "p1", "COMPLETED", "2026-03-05 10:00:00", {}, {}, 10});
  job({"b", "p1", "FAILED", "2026-03-05 11:00:00", {}, {}, 5});
  job({"c", "p2", "COMPLETED", "2026-03-05 12:00:00", {}, {}, 100});
  // A job whose pair row is gone (only possible with foreign keys off).
  sql("PRAGMA foreign_keys = OFF");
  job({"d", "gone", "COMPLETED", "2026-03-05 13:00:00", {}, {}, 1});
  // Switching the check back on does not re-examine rows already stored, so the orphan job stays.
  sql("PRAGMA foreign_keys = ON");

  auto top = q().AnalyticsTopPairs(ctx, kMarch);
  ASSERT_TRUE(top) << top.error().message();
  // Beta leads with 100 bytes from one job; Alpha has two jobs but only 10 + 5 = 15 bytes.
  EXPECT_EQ(*top, (std::vector<AnalyticsTopPairsRow>{
                      {"p2", "Beta", 1, v(1), v(0), v(100), v(2)},
                      {"p1", "Alpha", 2, v(1), v(1), v(15), v(4)},
                      {"gone", "(deleted)", 1, v(1), v(0), v(1), v(2)},
                  }));
}

TEST_F(AnalyticsTest, Failures) {
  job({"f1", "p1", "FAILED", "2026-03-05 10:00:00", {}, {}, 0, t("disk full")});
  job({"f2", "p2", "FAILED", "2026-03-07 10:00:00", {}, {}, 0, t("disk full")});
  // A null message, which the two queries below report differently.
  job({"f3", "p1", "FAILED", "2026-03-06 10:00:00", {}, {}, 0, {}});
  // The newest job of all and it carries a message, but it did not fail, so neither list may show
  // it.
  job({"ok", "p1", "COMPLETED", "2026-03-08 10:00:00", {}, {}, 0, t("ignored")});

  auto breakdown = q().AnalyticsFailureBreakdown(ctx, kMarch);
  ASSERT_TRUE(breakdown) << breakdown.error().message();
  // Equal messages are merged across pairs, and the time is that of f2, the later of the two.
  EXPECT_EQ(*breakdown, (std::vector<AnalyticsFailureBreakdownRow>{
                            {"disk full", 2, txt("2026-03-07 10:00:00")},
                            {"Unknown error", 1, txt("2026-03-06 10:00:00")},
                        }));

  auto recent = q().AnalyticsRecentFailures(ctx, kMarch);
  ASSERT_TRUE(recent) << recent.error().message();
  // Ordered by creation time and not by insertion, which puts f3 between f2 and f1.
  EXPECT_EQ(*recent, (std::vector<AnalyticsRecentFailuresRow>{
                         {"f2", "p2", "Beta", "disk full", 0, 3, 4, 1, "2026-03-07 10:00:00"},
                         {"f3", "p1", "Alpha", "", 0, 3, 4, 1, "2026-03-06 10:00:00"},
                         {"f1", "p1", "Alpha", "disk full", 0, 3, 4, 1, "2026-03-05 10:00:00"},
                     }));
}

}  // namespace
}  // namespace varnel::database::queries
