#include "internal/database/wal_checkpointer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "internal/database/db.hpp"
#include "internal/database/db_testing.hpp"
#include "internal/testing/temp_dir.hpp"

namespace varnel::database {
namespace {

using namespace std::chrono_literals;
using base::Context;
using base::Status;
using testing::count;
using testing::errorText;

// The WAL's frames and how many of them a checkpoint has copied into the database, from the
// wal-index header that starts the -shm file (SQLite's file format: mxFrame at byte 16,
// nBackfill at byte 96, in native byte order).
struct WalFrames {
  std::uint32_t total = 0;
  std::uint32_t backfilled = 0;
};

WalFrames readWalFrames(const std::string& dbPath) {
  std::ifstream in(dbPath + "-shm", std::ios::binary);
  std::array<char, 100> header{};
  WalFrames frames;
  if (!in.read(header.data(), header.size())) return frames;
  std::memcpy(&frames.total, header.data() + 16, sizeof frames.total);
  std::memcpy(&frames.backfilled, header.data() + 96, sizeof frames.backfilled);
  return frames;
}

class WalCheckpointerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Open(path_);
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = *opened;
    ASSERT_TRUE(db_->execScript(bg_, "CREATE TABLE blobs (b BLOB NOT NULL);"));
  }
  // One transaction of about one page per row (a 4000-byte blob on a 4096-byte page).
  Status writePages(int rows) {
    auto tx = db_->begin(bg_);
    if (!tx) return base::fail(tx.error());
    auto done = (*tx)->exec(bg_,
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                            "WHERE i < ?) INSERT INTO blobs SELECT randomblob(4000) FROM n",
                            {rows});
    if (!done) return base::fail(done.error());
    return (*tx)->commit();
  }

  varnel::testing::TempDir dir_{"varnel-wal"};
  std::string path_ = (dir_.path() / "t.db").string();
  Context bg_ = Context::background();
  std::shared_ptr<Db> db_;
};

TEST_F(WalCheckpointerTest, TaskCheckpointsWhatCommitsLeave) {
  EXPECT_TRUE(db_->checkpointsInBackground());
  // The commits themselves no longer checkpoint.
  EXPECT_EQ(count(*db_, "PRAGMA wal_autocheckpoint"), 0);
  ASSERT_TRUE(writePages(kWalCheckpointPages + 500));
  WalFrames frames;
  // Generous for a slow disk's fsync; a healthy run leaves at once.
  for (auto deadline = base::Clock::now() + 30s; base::Clock::now() < deadline;) {
    frames = readWalFrames(path_);
    if (frames.total > kWalCheckpointPages && frames.backfilled == frames.total) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(frames.total, static_cast<std::uint32_t>(kWalCheckpointPages));
  EXPECT_EQ(frames.backfilled, frames.total);
}

TEST_F(WalCheckpointerTest, CloseWhileCommitsFlowKeepsEveryCommit) {
  constexpr int kWriters = 3, kRows = 200;
  std::atomic<int> commits = 0;
  std::vector<std::string> stops(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (;;) {
        auto st = writePages(kRows);
        if (!st) {
          stops[w] = errorText(st);
          return;
        }
        ++commits;
      }
    });
  }
  // Enough commits for several checkpoints, and more flowing while the close runs.
  for (auto deadline = base::Clock::now() + 10s;
       commits < 4 * kWalCheckpointPages / kRows && base::Clock::now() < deadline;)
    std::this_thread::sleep_for(5ms);
  auto start = base::Clock::now();
  ASSERT_TRUE(db_->close());
  // One transaction, one checkpoint and the last one's fsync at most: no wait on the writers.
  EXPECT_LT(base::Clock::now() - start, 20s);
  for (auto& writer : writers)
    writer.join();
  for (const auto& stop : stops)
    EXPECT_EQ(stop, "database is closed");
  EXPECT_FALSE(db_->checkpointsInBackground());
  // The last close checkpointed everything and took the WAL with it.
  EXPECT_FALSE(std::filesystem::exists(path_ + "-wal"));

  auto reopened = Open(path_);
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_GE(commits, 4 * kWalCheckpointPages / kRows);
  EXPECT_EQ(count(**reopened, "SELECT COUNT(*) FROM blobs"), commits * kRows);
}

TEST(WalCheckpointerMemoryTest, DatabaseInMemoryStartsNoTask) {
  for (const std::string path : {":memory:", ""}) {
    auto db = Open(path);
    ASSERT_TRUE(db) << path << ": " << db.error().message();
    EXPECT_FALSE((*db)->checkpointsInBackground()) << path;
  }
}

}  // namespace
}  // namespace varnel::database
