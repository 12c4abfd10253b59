/*
 * Runs the jobs statements against the fixture's database and checks the stored rows, including
 * what a statement must leave alone. Setup adds the pair p1, and the helpers create jobs through
 * CreateJob, then force other states with raw SQL. Many tests use the state's name as the job id,
 * so the surviving ids show directly which states a statement touched. Columns and tables that no
 * row type here exposes are read through column().
 */
#include "internal/database/queries/jobs.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/database/queries/fixture_testing.hpp"

namespace varnel::database::queries {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// A counter that is present. The true flag sets a stored 0 apart from NULL, which the comparisons
// here depend on.
NullInt64 n(std::int64_t v) {
  return {v, true};
}

class JobsTest : public testing::QueriesTest {
 protected:
  void SetUp() override {
    testing::QueriesTest::SetUp();
    pair("p1", "Pair one");
  }
  void pair(const std::string& id, const std::string& name) {
    sql("INSERT INTO transfer_pairs (id, name, src_protocol, src_path, dst_protocol, dst_path) "
        "VALUES (?, ?, 'local', '/a', 'local', '/b')",
        {id, name});
  }
  // Forcing the state with SQL skips the update methods, so such a job has no start or end time
  // and no error unless a test adds them.
  void job(const std::string& id, const std::string& state = "PENDING",
           const std::string& pairID = "p1") {
    ASSERT_TRUE(q().CreateJob(ctx, {id, pairID}));
    if (state != "PENDING") sql("UPDATE jobs SET state = ? WHERE id = ?", {state, id});
  }
  // On failure returns a default row, so later checks fail on their values and nothing
  // dereferences an empty result.
  GetJobRow get(const std::string& id) {
    auto r = q().GetJob(ctx, id);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : GetJobRow{};
  }
  // Collects the first selected column as text; a query for several columns has to join them into
  // one, as the interrupted-jobs test does.
  std::vector<std::string> column(const std::string& select) {
    std::vector<std::string> out;
    auto st = db_->query(ctx, select, {}, [&](const Row& r) {
      out.push_back(r.getText(0));
      return base::Status{};
    });
    EXPECT_TRUE(st) << st.error().message();
    return out;
  }
};

using testing::ids;

TEST_F(JobsTest, NewJobDefaults) {
  job("j1");
  GetJobRow j = get("j1");
  EXPECT_EQ(j.PairID, "p1");
  EXPECT_EQ(j.State, "PENDING");
  // CreateJob does not pass this value; it comes from the table's default, as does the attempt
  // limit of 3.
  EXPECT_EQ(j.Priority, 5);
  EXPECT_EQ(j.Prioritized, 0);
  EXPECT_EQ(j.Attempt, 0);
  EXPECT_EQ(j.MaxAttempts, 3);
  // The counters start as a real 0 and not NULL, so they compare equal to n(0) and are marked
  // valid in the JSON.
  for (const NullInt64& c :
       {j.TotalFiles, j.DoneFiles, j.TotalBytes, j.DoneBytes, j.SkippedFiles, j.FailedFiles})
    EXPECT_EQ(c, n(0));
  EXPECT_EQ(j.StartedAt, "");
  EXPECT_EQ(j.CompletedAt, "");
  EXPECT_EQ(j.ErrorCode, "");
  EXPECT_EQ(j.ErrorMessage, "");
  EXPECT_EQ(j.EtaSeconds, 0);
  EXPECT_EQ(j.LastErrorAt, "");
  EXPECT_EQ(j.LockedAt, "");
  EXPECT_EQ(j.CreatedAt.size(), 19u);
  EXPECT_EQ(j.UpdatedAt, j.CreatedAt);

  // ordered_json keeps insertion order. The plain json type sorts its keys, and the checks for the
  // first and last key would then say nothing about the field order.
  nlohmann::ordered_json json = j;
  EXPECT_EQ(json["total_files"].dump(), R"({"Int64":0,"Valid":true})");
  EXPECT_EQ(json.begin().key(), "id");
  EXPECT_EQ(std::prev(json.end()).key(), "updated_at");

  EXPECT_TRUE(q().GetJob(ctx, "nope").error().is(base::ErrorKind::NoRows));
  EXPECT_FALSE(q().CreateJob(ctx, {"j2", "no-such-pair"}));  // foreign key
}

TEST_F(JobsTest, Lifecycle) {
  job("j1");
  ASSERT_TRUE(q().UpdateJobPreCheck(ctx, "j1"));
  EXPECT_EQ(get("j1").State, "PRE_CHECK");
  EXPECT_EQ(get("j1").StartedAt.size(), 19u);
  // Stored before the job runs; the check for 4 below shows that UpdateJobRunning keeps it.
  ASSERT_TRUE(q().UpdateJobSkippedFiles(ctx, {n(4), "j1"}));
  ASSERT_TRUE(q().UpdateJobRunning(ctx, {n(10), n(1000), "j1"}));
  GetJobRow r = get("j1");
  EXPECT_EQ(r.State, "RUNNING");
  EXPECT_EQ(r.TotalFiles, n(10));
  EXPECT_EQ(r.TotalBytes, n(1000));
  EXPECT_EQ(r.SkippedFiles, n(4));

  // The values are done 1, skipped 5, failed 2 and 100 bytes. Skipped goes from 4 to 5, which
  // shows that the call replaces the value and does not add to it.
  ASSERT_TRUE(q().UpdateJobProgress(ctx, {n(1), n(5), n(2), n(100), "j1"}));
  r = get("j1");
  EXPECT_EQ(r.State, "RUNNING");
  EXPECT_EQ(r.DoneFiles, n(1));
  EXPECT_EQ(r.SkippedFiles, n(5));
  EXPECT_EQ(r.FailedFiles, n(2));
  EXPECT_EQ(r.DoneBytes, n(100));
  EXPECT_EQ(r.CompletedAt, "");

  ASSERT_TRUE(q().UpdateJobPrioritized(ctx, {1, "j1"}));
  EXPECT_EQ(get("j1").Prioritized, 1);

  // Failed falls from 2 to 0 and skipped rises from 5 to 6: the final counters need not grow from
  // the last progress values.
  ASSERT_TRUE(q().UpdateJobCompleted(ctx, {n(8), n(6), n(0), n(900), "j1"}));
  r = get("j1");
  EXPECT_EQ(r.State, "COMPLETED");
  EXPECT_EQ(r.DoneFiles, n(8));
  EXPECT_EQ(r.SkippedFiles, n(6));
  EXPECT_EQ(r.FailedFiles, n(0));
  EXPECT_EQ(r.DoneBytes, n(900));
  EXPECT_EQ(r.CompletedAt.size(), 19u);

  job("j2");
  ASSERT_TRUE(q().SetJobResumedFrom(ctx, {"j1", "j2"}));
  // GetJobRow has no field for this column, so the test reads it with its own SELECT.
  EXPECT_THAT(column("SELECT resumed_from_job_id FROM jobs WHERE id = 'j2'"), ElementsAre("j1"));

  // An update for an unknown id changes nothing and still succeeds.
  EXPECT_TRUE(q().UpdateJobPreCheck(ctx, "nope"));
  EXPECT_TRUE(q().UpdateJobCancelled(ctx, "nope"));
}

TEST_F(JobsTest, FailedKeepsAnEarlierCode) {
  job("j1");
  ASSERT_TRUE(q().UpdateJobFailedWithCode(ctx, {"PARTIAL_FAILURE", "2 of 3 failed", "j1"}));
  // The second failure replaces the message but must not clear the code, since its statement never
  // names error_code.
  ASSERT_TRUE(q().UpdateJobFailed(ctx, {"later", "j1"}));
  GetJobRow r = get("j1");
  EXPECT_EQ(r.State, "FAILED");
  EXPECT_EQ(r.ErrorCode, "PARTIAL_FAILURE");
  EXPECT_EQ(r.ErrorMessage, "later");
  EXPECT_EQ(r.CompletedAt.size(), 19u);
}

TEST_F(JobsTest, CancelLeavesEndedJobsAlone) {
  for (const char* state : {"PENDING", "PRE_CHECK", "RUNNING", "COMPLETED", "FAILED", "CANCELLED"})
    job(state, state);
  // A fixed past time makes a rewrite visible. With the current time, a second cancel within the
  // same second would store the same text and go unnoticed.
  sql("UPDATE jobs SET completed_at = '2020-01-01 00:00:00' "
      "WHERE state IN ('COMPLETED', 'FAILED', 'CANCELLED')");
  for (const char* state : {"PENDING", "PRE_CHECK", "RUNNING", "COMPLETED", "FAILED", "CANCELLED"})
    ASSERT_TRUE(q().UpdateJobCancelled(ctx, state));
  for (const char* state : {"PENDING", "PRE_CHECK", "RUNNING"}) {
    EXPECT_EQ(get(state).State, "CANCELLED") << state;
    EXPECT_EQ(get(state).CompletedAt.size(), 19u) << state;
  }
  for (const char* state : {"COMPLETED", "FAILED", "CANCELLED"}) {
    EXPECT_EQ(get(state).State, state);
    EXPECT_EQ(get(state).CompletedAt, "2020-01-01 00:00:00") << state;
  }
}

// A stopped process's unfinished jobs end FAILED; their rows mid-copy keep their resume offset,
// which is positive only where the write had begun (a row turns TRANSFERRING before that).
TEST_F(JobsTest, InterruptedJobsAndTheirRowsMidCopyFail) {
  const std::vector<std::string> unfinished = {"PENDING", "QUEUED", "PRE_CHECK", "RUNNING",
                                               "RETRYING"};
  // PAUSED is grouped with the ended states because the statement skips it: a paused job stays as
  // it was after a restart.
  const std::vector<std::string> ended = {"PAUSED", "COMPLETED", "FAILED", "CANCELLED"};
  for (const auto& state : unfinished)
    job(state, state);
  for (const auto& state : ended)
    job(state, state);
  // One row per file-row state in RUNNING, and a row mid-copy in an ended job.
  auto file = [&](const std::string& id, const std::string& jobID, const std::string& state,
                  std::int64_t offset) {
    sql("INSERT INTO job_files (id, job_id, src_path, dst_path, size_bytes, state, "
        "resume_offset) VALUES (?, ?, ?, ?, 100, ?, ?)",
        {id, jobID, id, id, state, offset});
  };
  file("moving", "RUNNING", "TRANSFERRING", 0);
  file("moving-offset", "RUNNING", "TRANSFERRING", 40);
  file("waiting", "RUNNING", "PENDING", 0);
  file("done", "RUNNING", "DONE", 0);
  // This row is mid-copy too, but its job has already ended, so the file statement must not fail
  // it.
  file("cancelled-mid-copy", "CANCELLED", "TRANSFERRING", 0);

  const std::string message = "Interrupted: the server stopped while the job ran";
  // The two rows are "moving" and "moving-offset". File rows are failed first, while their job
  // still has its unfinished state. The -1 fallback turns a query error into a mismatch, as no
  // count is negative.
  EXPECT_EQ(q().FailInterruptedJobFiles(ctx, message).value_or(-1), 2);
  EXPECT_EQ(q().FailInterruptedJobs(ctx, {"INTERRUPTED", message}).value_or(-1), 5);
  for (const auto& state : unfinished) {
    GetJobRow r = get(state);
    EXPECT_EQ(r.State, "FAILED") << state;
    EXPECT_EQ(r.ErrorCode, "INTERRUPTED") << state;
    EXPECT_EQ(r.ErrorMessage, message) << state;
    EXPECT_EQ(r.CompletedAt.size(), 19u) << state;
  }
  for (const auto& state : ended)
    EXPECT_EQ(get(state).State, state);
  // In SQL, joining with NULL gives NULL, so the expected texts ending in a space also show that
  // error_message is empty text in the rows left alone.
  EXPECT_THAT(column("SELECT id || ' ' || state || ' ' || resume_offset || ' ' || error_message "
                     "FROM job_files ORDER BY id"),
              ElementsAre("cancelled-mid-copy TRANSFERRING 0 ", "done DONE 0 ",
                          "moving FAILED 0 " + message, "moving-offset FAILED 40 " + message,
                          "waiting PENDING 0 "));
  // A second start finds nothing left to end.
  EXPECT_EQ(q().FailInterruptedJobFiles(ctx, message).value_or(-1), 0);
  EXPECT_EQ(q().FailInterruptedJobs(ctx, {"INTERRUPTED", message}).value_or(-1), 0);
}

TEST_F(JobsTest, PagesNewestFirstWithoutOverlapWithinASecond) {
  // Ten jobs per second: the order inside one second is the insertion order.
  std::vector<std::string> newestFirst;
  // Integer division puts j00 to j09 in second 00 and so on up to j50 to j59 in second 05. Odd
  // numbers are RUNNING, which gives 30 jobs in each of the two states.
  for (int i = 0; i < 60; ++i) {
    std::string id = fmt::format("j{:02}", i);
    job(id, i % 2 ? "RUNNING" : "COMPLETED");
    sql("UPDATE jobs SET created_at = ? WHERE id = ?",
        {fmt::format("2026-01-01 00:00:{:02}", i / 10), id});
    newestFirst.insert(newestFirst.begin(), id);
  }
  // Newest first begins at j59, so offset 25 starts at j34 and the page ends at j10. The start
  // falls in the middle of second 03, where only the insertion order can place the rows.
  auto page = q().ListJobsPaginated(ctx, {25, 25});
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_THAT(ids(*page), ElementsAreArray(newestFirst.begin() + 25, newestFirst.begin() + 50));
  EXPECT_EQ((*page)[0].PairName, "Pair one");

  auto running = q().ListJobsByState(ctx, {"RUNNING", 100, 0});
  ASSERT_TRUE(running);
  // An id's last digit is odd exactly when its number is, so the digit alone picks out the RUNNING
  // jobs.
  std::vector<std::string> wantRunning;
  for (const auto& id : newestFirst)
    if ((id.back() - '0') % 2) wantRunning.push_back(id);
  EXPECT_THAT(ids(*running), ElementsAreArray(wantRunning));
  EXPECT_THAT(*q().ListJobsByState(ctx, {"running", 100, 0}), IsEmpty());
  EXPECT_EQ(*q().CountJobsByState(ctx, "RUNNING"), 30);
  EXPECT_EQ(*q().CountJobsByState(ctx, "running"), 0);
  EXPECT_EQ(*q().CountAllJobs(ctx), 60);
  EXPECT_EQ(*q().CountCompletedJobs(ctx), 30);
  EXPECT_EQ(*q().CountFailedJobs(ctx), 0);

  auto recent = q().ListRecentJobs(ctx, 10);
  ASSERT_TRUE(recent);
  EXPECT_THAT(ids(*recent), ElementsAreArray(newestFirst.begin(), newestFirst.begin() + 10));
}

TEST_F(JobsTest, MissingPairNames) {
  pair("p2", "gone");
  job("j1", "COMPLETED", "p2");
  job("j2", "COMPLETED");
  sql("PRAGMA foreign_keys = OFF");
  sql("DELETE FROM transfer_pairs WHERE id = 'p2'");
  sql("PRAGMA foreign_keys = ON");
  auto paged = q().ListJobsPaginated(ctx, {10, 0});
  auto byState = q().ListJobsByState(ctx, {"COMPLETED", 10, 0});
  auto recent = q().ListRecentJobs(ctx, 10);
  ASSERT_TRUE(paged && byState && recent);
  // A generic lambda because the three lists have different row types. The "?" keeps a missing job
  // apart from either fallback name.
  auto nameOf = [](const auto& rows, const std::string& id) {
    for (const auto& r : rows)
      if (r.ID == id) return r.PairName;
    return std::string("?");
  };
  EXPECT_EQ(nameOf(*paged, "j1"), "Deleted Job");
  EXPECT_EQ(nameOf(*byState, "j1"), "Deleted Job");
  EXPECT_EQ(nameOf(*recent, "j1"), "(deleted pair)");
  EXPECT_EQ(nameOf(*recent, "j2"), "Pair one");
}

TEST_F(JobsTest, ClearingByState) {
  const std::vector<std::string> states = {"PENDING",   "PRE_CHECK", "RUNNING",
                                           "COMPLETED", "FAILED",    "CANCELLED"};
  using Stmt = std::function<base::Status(const Queries&, const base::Context&)>;
  struct Case {
    const char* name;
    Stmt run;
    // The states whose jobs, and whose file rows, should be missing after the statement. Where a
    // statement deletes only jobs, filesGone still names their states, since the file rows go with
    // their jobs.
    std::vector<std::string> jobsGone, filesGone;
  };
  const std::vector<std::string> ended = {"COMPLETED", "FAILED", "CANCELLED"};
  const Case cases[] = {
      {"DeleteCompletedJobs", &Queries::DeleteCompletedJobs, {}, {"COMPLETED"}},
      {"DeleteCompletedJobsMain", &Queries::DeleteCompletedJobsMain, {"COMPLETED"}, {"COMPLETED"}},
      {"DeleteFailedJobs", &Queries::DeleteFailedJobs, {}, {"FAILED"}},
      {"DeleteFailedJobsMain", &Queries::DeleteFailedJobsMain, {"FAILED"}, {"FAILED"}},
      {"DeleteFinishedJobFiles", &Queries::DeleteFinishedJobFiles, {}, ended},
      {"DeleteFinishedJobs", &Queries::DeleteFinishedJobs, ended, ended},
  };
  // Returns the states expected to survive, so a case lists only what it removes.
  auto without = [&](const std::vector<std::string>& gone) {
    std::vector<std::string> out;
    for (const auto& s : states)
      if (std::find(gone.begin(), gone.end(), s) == gone.end()) out.push_back(s);
    return out;
  };
  for (const auto& c : cases) {
    // Each round starts from an empty table. Deleting the jobs clears their file rows too, which
    // the next round relies on when it inserts the same file ids again.
    sql("DELETE FROM jobs");
    for (const auto& s : states) {
      job(s, s);
      sql("INSERT INTO job_files (id, job_id, src_path, dst_path) VALUES (?, ?, 'f', 'f')",
          {"f-" + s, s});
    }
    // The std::function calls the member pointer on q() and passes ctx, so one loop can run all
    // the cases.
    ASSERT_TRUE(c.run(q(), ctx)) << c.name;
    EXPECT_THAT(column("SELECT state FROM jobs"), UnorderedElementsAreArray(without(c.jobsGone)))
        << c.name;
    EXPECT_THAT(column("SELECT job_id FROM job_files"),
                UnorderedElementsAreArray(without(c.filesGone)))
        << c.name;
  }

  // The last case removed only ended jobs, so PENDING is still there to delete. The unknown id
  // after it shows that deleting nothing is a success.
  ASSERT_TRUE(q().DeleteJob(ctx, "PENDING"));
  ASSERT_TRUE(q().DeleteJob(ctx, "nope"));
  EXPECT_TRUE(q().GetJob(ctx, "PENDING").error().is(base::ErrorKind::NoRows));
}

}  // namespace
}  // namespace varnel::database::queries
