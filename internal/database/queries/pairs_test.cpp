/*
 * Tests the pair queries on the shared fixture's database, from defaults on creation to the
 * effects of a delete. A small set of helpers builds pairs that differ only in id, name, schedule
 * and enabled flag, so each test states just what it depends on. Results are mostly checked by
 * reading the pair back, which also shows what a statement left alone.
 */
#include "internal/database/queries/pairs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/database/queries/fixture_testing.hpp"
#include "internal/database/queries/jobs.hpp"

namespace varnel::database::queries {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class PairsTest : public testing::QueriesTest {
 protected:
  // Every written field distinct, so a field bound to the wrong placeholder shows.
  static CreateTransferPairParams params(const std::string& id, const std::string& name,
                                         const std::string& schedule = "", std::int64_t on = 1) {
    // Filled by position in the member order of CreateTransferPairParams; a new member there
    // shifts the values after it.
    return {id,         name,    "src-conn", "local",       "/src",
            "dst-conn", "sftp",  "/dst",     "sync_mirror", schedule,
            on,         "*.txt", "*.tmp",    "2024-01-01",  "2025-01-01"};
  }
  // Returns void because ASSERT_TRUE leaves the function with a plain return.
  void create(const std::string& id, const std::string& name, const std::string& schedule = "",
              std::int64_t enabled = 1) {
    auto r = q().CreateTransferPair(ctx, params(id, name, schedule, enabled));
    ASSERT_TRUE(r) << r.error().message();
  }
  std::int64_t switchOf(const std::string& id) {
    return q().GetTransferPair(ctx, id)->ScheduleEnabled;
  }
};

using testing::ids;

TEST_F(PairsTest, NewPairReadsBackWithDefaults) {
  auto p = q().CreateTransferPair(ctx, params("p1", "one", "0 * * * *"));
  ASSERT_TRUE(p) << p.error().message();
  // Members not set below stay at their initial values, so the full comparison also checks that
  // the remaining columns come back empty or zero.
  TransferPair want;
  want.ID = "p1";
  want.Name = "one";
  want.SrcProtocol = "local";
  want.SrcPath = "/src";
  want.DstProtocol = "sftp";
  want.DstPath = "/dst";
  // Not among the inserted columns: this and the two values after it come from the table's
  // defaults.
  want.ConflictPolicy = "skip";
  want.FilePattern = "*";
  want.Recursive = 1;
  want.Schedule = "0 * * * *";
  want.Enabled = 1;
  // The clock value cannot be known beforehand, so it is copied from the result. Using the
  // creation time for both fields checks that the two defaults agree for a new row.
  want.CreatedAt = p->CreatedAt;
  want.UpdatedAt = p->CreatedAt;
  want.SrcConnectionID = "src-conn";
  want.DstConnectionID = "dst-conn";
  want.Mode = "sync_mirror";
  // The switch starts on even though no input mentions it.
  want.ScheduleEnabled = 1;
  want.FilterInclude = "*.txt";
  want.FilterExclude = "*.tmp";
  want.FilterDateAfter = "2024-01-01";
  want.FilterDateBefore = "2025-01-01";
  EXPECT_EQ(*p, want);
  EXPECT_EQ(p->CreatedAt.size(), 19u);
  EXPECT_EQ(*q().GetTransferPair(ctx, "p1"), want);
  EXPECT_EQ(*q().CountTransferPairs(ctx), 1);
}

TEST_F(PairsTest, UpdateWritesFieldsAndKeepsTheSwitch) {
  create("p1", "one", "0 * * * *");
  // Moves the switch away from its default of 1, so an update that reset it would be caught by the
  // last check on p.
  ASSERT_TRUE(q().DisablePairSchedule(ctx, "p1"));
  UpdateTransferPairParams up{"two",       "s2", "ftp", "/s2", "d2", "s3", "/d2", "move",
                              "5 4 * * *", 0,    "a",   "b",   "c",  "d",  "p1"};
  auto p = q().UpdateTransferPair(ctx, up);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Name, "two");
  EXPECT_EQ(p->SrcConnectionID, "s2");
  EXPECT_EQ(p->SrcProtocol, "ftp");
  EXPECT_EQ(p->SrcPath, "/s2");
  EXPECT_EQ(p->DstConnectionID, "d2");
  EXPECT_EQ(p->DstProtocol, "s3");
  EXPECT_EQ(p->DstPath, "/d2");
  EXPECT_EQ(p->Mode, "move");
  EXPECT_EQ(p->Schedule, "5 4 * * *");
  EXPECT_EQ(p->Enabled, 0);
  EXPECT_EQ(p->FilterInclude, "a");
  EXPECT_EQ(p->FilterExclude, "b");
  EXPECT_EQ(p->FilterDateAfter, "c");
  EXPECT_EQ(p->FilterDateBefore, "d");
  EXPECT_EQ(p->ScheduleEnabled, 0);

  // The same values with an unknown id: an update must not create the pair.
  up.ID = "nope";
  auto missing = q().UpdateTransferPair(ctx, up);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(base::ErrorKind::NoRows));
  EXPECT_TRUE(q().GetTransferPair(ctx, "nope").error().is(base::ErrorKind::NoRows));
  // Back to an existing id, so that the refusal below is due to the protocol and not to a missing
  // row.
  up.ID = "p1";
  up.SrcProtocol = "gopher";
  EXPECT_FALSE(q().UpdateTransferPair(ctx, up));
}

TEST_F(PairsTest, ScheduleSwitches) {
  // The ids describe the state each pair is meant to be in. All four start with the switch on; the
  // call below turns it off for "empty-off".
  create("empty-off", "a");
  create("disabled", "b", "* * * * *", 0);
  create("on", "c", "* * * * *");
  create("empty-on", "d");
  ASSERT_TRUE(q().DisablePairSchedule(ctx, "empty-off"));

  ASSERT_TRUE(q().DisableAllSchedules(ctx));
  EXPECT_EQ(switchOf("disabled"), 0);
  EXPECT_EQ(switchOf("on"), 0);
  EXPECT_EQ(switchOf("empty-on"), 1);  // no schedule: untouched

  ASSERT_TRUE(q().EnableAllSchedules(ctx));
  // Still off from the single call above, since the bulk enable skips pairs without a schedule.
  EXPECT_EQ(switchOf("empty-off"), 0);
  EXPECT_EQ(switchOf("on"), 1);
  // The switch follows the bulk call although the pair is disabled; the next check shows that the
  // enabled flag did not move with it.
  EXPECT_EQ(switchOf("disabled"), 1);
  EXPECT_EQ(q().GetTransferPair(ctx, "disabled")->Enabled, 0);

  ASSERT_TRUE(q().EnablePairSchedule(ctx, "empty-off"));
  EXPECT_EQ(switchOf("empty-off"), 1);
  EXPECT_TRUE(q().EnablePairSchedule(ctx, "nope"));
  EXPECT_TRUE(q().DisablePairSchedule(ctx, "nope"));
}

TEST_F(PairsTest, ListScheduledNeedsAllThree) {
  // One pair meets all three conditions and each of the others fails exactly one, so dropping any
  // condition from the query would add an id to the result.
  create("due", "a", "* * * * *");
  create("disabled", "b", "* * * * *", 0);
  create("no-schedule", "c");
  create("switched-off", "d", "* * * * *");
  ASSERT_TRUE(q().DisablePairSchedule(ctx, "switched-off"));
  auto list = q().ListScheduledPairs(ctx);
  ASSERT_TRUE(list);
  EXPECT_THAT(ids(*list), UnorderedElementsAre("due"));
}

TEST_F(PairsTest, ListSortsByBytes) {
  create("p1", "archive");
  create("p2", "Backup");
  create("p3", "backup");
  auto list = q().ListTransferPairs(ctx);
  ASSERT_TRUE(list);
  // Uppercase letters have lower byte values than lowercase ones: "Backup" begins with 0x42 and
  // "archive" with 0x61, so p2 precedes p1. A case-insensitive sort would put "archive" first.
  EXPECT_THAT(ids(*list), ElementsAre("p2", "p1", "p3"));
}

TEST_F(PairsTest, DeleteTakesJobsAndTheirFiles) {
  create("p1", "one");
  create("p2", "two");
  // Each pair gets one job and each job one file, so the second set shows whether the delete
  // reaches too far.
  sql("INSERT INTO jobs (id, pair_id, state) VALUES ('j1', 'p1', 'COMPLETED'), "
      "('j2', 'p2', 'COMPLETED')");
  sql("INSERT INTO job_files (id, job_id, src_path, dst_path) VALUES ('f1', 'j1', 'a', 'a'), "
      "('f2', 'j2', 'a', 'a')");
  ASSERT_TRUE(q().DeleteTransferPair(ctx, "p1"));
  ASSERT_TRUE(q().DeleteTransferPair(ctx, "nope"));
  EXPECT_EQ(*q().CountTransferPairs(ctx), 1);
  EXPECT_TRUE(q().GetJob(ctx, "j1").error().is(base::ErrorKind::NoRows));
  EXPECT_TRUE(q().GetJob(ctx, "j2"));
  std::int64_t files = 0;
  // The callback receives the row and stores the count in the local variable. Two would mean that
  // f1 outlived its job, zero that f2 was lost as well.
  ASSERT_TRUE(db_->queryOne(ctx, "SELECT COUNT(*) FROM job_files", {}, [&](const Row& r) {
    files = r.getInt(0);
    return base::Status{};
  }));
  EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace varnel::database::queries
