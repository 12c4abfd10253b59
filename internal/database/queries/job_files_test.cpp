/*
 * Runs the job_files statements against the fixture's database and reads the rows back through the
 * list, failed-rows and count queries. Setup inserts one transfer pair and the jobs j1 and j2, so
 * each test adds only file rows and can use j2 to show that a statement stays within its job. Rows
 * begin as PENDING or SKIPPED through the create calls, then move on through update calls or,
 * where a test needs a state directly, raw SQL.
 */
#include "internal/database/queries/job_files.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/database/queries/fixture_testing.hpp"

namespace varnel::database::queries {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

class JobFilesTest : public testing::QueriesTest {
 protected:
  // The base setup runs first because sql() needs its database. The pair goes in before the jobs,
  // whose pair_id refers to it by foreign key.
  void SetUp() override {
    testing::QueriesTest::SetUp();
    sql("INSERT INTO transfer_pairs (id, name, src_protocol, src_path, dst_protocol, dst_path) "
        "VALUES ('p1', 'pair', 'local', '/a', 'local', '/b')");
    sql("INSERT INTO jobs (id, pair_id) VALUES ('j1', 'p1'), ('j2', 'p1')");
  }
  // Listed at 100 bytes, modified kModTime nanoseconds after 1970.
  static constexpr std::int64_t kModTime = 1700000000123456789;
  // The path serves as both source and destination. An ASSERT in a void helper leaves only the
  // helper, so after a failed insert the test still runs on to its own checks.
  void file(const std::string& id, const std::string& path, const std::string& job = "j1") {
    ASSERT_TRUE(q().CreateJobFile(ctx, {id, job, path, path, 100, kModTime}));
  }
  // A failed query is recorded and yields an empty vector, so check the size before indexing the
  // result.
  std::vector<ListJobFilesPaginatedRow> list(const std::string& job = "j1",
                                             std::int64_t limit = 500, std::int64_t offset = 0) {
    auto r = q().ListJobFilesPaginated(ctx, {job, limit, offset});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<ListJobFilesPaginatedRow>{};
  }
};

// A template because the paged lists return different row types that share the SrcPath member.
template <typename T>
std::vector<std::string> paths(const std::vector<T>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows)
    out.push_back(r.SrcPath);
  return out;
}

TEST_F(JobFilesTest, RowLifecycle) {
  // Inserted first yet expected second: the list orders by path, and "copy.txt" sorts before
  // "skip.txt".
  ASSERT_TRUE(q().CreateJobFileSkipped(ctx, {"s", "j1", "skip.txt", "skip.txt", 7, "exists"}));
  file("f", "copy.txt");
  auto rows = list();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ID, "f");
  EXPECT_EQ(rows[0].State, "PENDING");
  EXPECT_EQ(rows[0].StartedAt, "");
  EXPECT_EQ(rows[0].ChunkHash, "");
  ListJobFilesPaginatedRow skipped = rows[1];
  EXPECT_EQ(skipped.State, "SKIPPED");
  EXPECT_EQ(skipped.ErrorMessage, "exists");
  EXPECT_EQ(skipped.SizeBytes, 7);
  EXPECT_EQ(skipped.StartedAt, "");
  // 19 characters is the length of "YYYY-MM-DD HH:MM:SS". A skipped row gets its end time on
  // creation and never has a start time.
  EXPECT_EQ(skipped.CompletedAt.size(), 19u);

  ASSERT_TRUE(q().UpdateJobFileTransferring(ctx, "f"));
  EXPECT_EQ(list()[0].State, "TRANSFERRING");
  EXPECT_EQ(list()[0].StartedAt.size(), 19u);
  EXPECT_EQ(list()[0].CompletedAt, "");
  ASSERT_TRUE(q().UpdateJobFileFailed(ctx, {"connection reset", "f"}));
  // The offset is saved after the row has failed and must come back from GetFailedJobFiles, which
  // a resume would read.
  ASSERT_TRUE(q().SaveJobFileResumeOffset(ctx, {42, "f"}));
  ListJobFilesPaginatedRow failed = list()[0];
  EXPECT_EQ(failed.State, "FAILED");
  EXPECT_EQ(failed.ErrorMessage, "connection reset");
  EXPECT_EQ(failed.CompletedAt.size(), 19u);
  EXPECT_EQ(q().GetFailedJobFiles(ctx, "j1")->at(0).ResumeOffset, 42);

  // A FAILED row may still turn DONE. The first argument is the final hash, here empty, and it
  // reads back as empty text.
  ASSERT_TRUE(q().UpdateJobFileCompleted(ctx, {"", "f"}));
  EXPECT_EQ(list()[0].State, "DONE");
  EXPECT_EQ(list()[0].FinalHash, "");
  // An update that matches no row is a success, so the status does not tell whether the id exists.
  EXPECT_TRUE(q().UpdateJobFileCompleted(ctx, {"", "nope"}));
}

TEST_F(JobFilesTest, FailedFilesAreTheUnfinishedOnesInPathOrder) {
  file("done", "a");
  file("skipped", "b");
  file("failed", "e");
  file("pending", "d");
  file("transferring", "c");
  sql("UPDATE job_files SET state = 'DONE' WHERE id = 'done'");
  sql("UPDATE job_files SET state = 'SKIPPED' WHERE id = 'skipped'");
  sql("UPDATE job_files SET state = 'FAILED', resume_offset = 9 WHERE id = 'failed'");
  sql("UPDATE job_files SET state = 'TRANSFERRING' WHERE id = 'transferring'");
  // Path "0" would sort ahead of the others, so a missing job filter would show up in the first
  // row.
  file("other", "0", "j2");
  auto rows = q().GetFailedJobFiles(ctx, "j1");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  // The values are id, source, destination, size, resume offset and modification time. Only the
  // row set to 9 above has an offset other than 0.
  EXPECT_EQ((*rows)[0], (GetFailedJobFilesRow{"transferring", "c", "c", 100, 0, kModTime}));
  EXPECT_EQ((*rows)[1], (GetFailedJobFilesRow{"pending", "d", "d", 100, 0, kModTime}));
  EXPECT_EQ((*rows)[2], (GetFailedJobFilesRow{"failed", "e", "e", 100, 9, kModTime}));
}

TEST_F(JobFilesTest, PagingSortsByBytes) {
  for (const char* p : {"b", "a/z", "a0", "Z", "a.b"})
    file(p, p);
  // Byte values decide: 'Z' (0x5A) precedes 'a' (0x61), and after "a" come '.' (0x2E), '/' (0x2F)
  // and '0' (0x30). A case-insensitive order would put "Z" last.
  EXPECT_THAT(paths(list()), ElementsAre("Z", "a.b", "a/z", "a0", "b"));

  sql("DELETE FROM job_files");
  std::vector<std::string> all;
  for (int i = 1; i <= 120; ++i) {
    // Padding to three digits makes text order equal number order; without it "f10" would sort
    // before "f2".
    all.push_back(fmt::format("f{:03}", i));
    file(all.back(), all.back());
  }
  // Offset 50 skips f001 to f050, so the page holds f051 to f100.
  EXPECT_THAT(paths(list("j1", 50, 50)), ElementsAreArray(all.begin() + 50, all.begin() + 100));
  EXPECT_THAT(list("j1", 50, 150), IsEmpty());
  EXPECT_THAT(list("unknown"), IsEmpty());
}

TEST_F(JobFilesTest, StateFiltersAreExact) {
  file("f1", "x");
  file("f2", "y");
  file("f3", "z");
  ASSERT_TRUE(q().UpdateJobFileFailed(ctx, {"boom", "f2"}));
  ASSERT_TRUE(q().UpdateJobFileFailed(ctx, {"boom", "f3"}));
  // Limit 1 with offset 1 skips "y" and returns "z", so both values must apply after the state
  // filter.
  auto failed = q().ListJobFilesByStatePaginated(ctx, {"j1", "FAILED", 1, 1});
  ASSERT_TRUE(failed);
  EXPECT_THAT(paths(*failed), ElementsAre("z"));
  // States compare by exact case, so "failed" matches nothing and gives an empty page, not an
  // error.
  EXPECT_THAT(*q().ListJobFilesByStatePaginated(ctx, {"j1", "failed", 10, 0}), IsEmpty());
  EXPECT_EQ(*q().CountJobFilesByJobState(ctx, {"j1", "FAILED"}), 2);
  EXPECT_EQ(*q().CountJobFilesByJobState(ctx, {"j1", "failed"}), 0);
  EXPECT_EQ(*q().CountJobFilesByJob(ctx, "j1"), 3);
  EXPECT_EQ(*q().CountJobFilesByJob(ctx, "unknown"), 0);
}

TEST_F(JobFilesTest, DeleteByJobKeepsTheJobAndOtherJobs) {
  file("f1", "x");
  // Both jobs hold the same path, so only the job id can keep this row from the delete.
  file("f2", "x", "j2");
  ASSERT_TRUE(q().DeleteJobFilesByJob(ctx, "j1"));
  EXPECT_EQ(*q().CountJobFilesByJob(ctx, "j1"), 0);
  EXPECT_EQ(*q().CountJobFilesByJob(ctx, "j2"), 1);
  EXPECT_TRUE(q().GetJob(ctx, "j1"));
}

}  // namespace
}  // namespace varnel::database::queries
