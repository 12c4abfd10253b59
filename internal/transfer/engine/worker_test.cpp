#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "internal/protocol/local.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/transfer/engine/engine_testing.hpp"
#include "internal/transfer/engine/source_reader.hpp"

namespace varnel::transfer::testing {
namespace {

int statsWithJob(const std::vector<events::Event>& evs) {
  int n = 0;
  for (const auto& e : evs)
    n += e.Type == "stats_updated" && e.Data.contains("job_id");
  return n;
}

// min(streams, files) workers, 2 when the setting is 0 or less; progress after every tenth of
// the files (at least every file) and once more at the end. The gate holds every read until as
// many are held as there should be workers, so each worker reads a file; any further thread
// that reads one is a worker too many.
TEST_F(EngineTest, WorkerCountAndProgressInterval) {
  struct Case {
    int files;
    int streams;
    int workers;
    int progressWrites;
  };
  std::vector<Case> cases = {{25, 4, 4, 13}, {5, 0, 2, 6}, {5, -3, 2, 6}, {1, 8, 1, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.files << " files, " << c.streams << " streams");
    cfg_.MaxParallelStreams = c.streams;
    auto fake = protocol::testing::NewFakeHandler("sftp");
    for (int i = 0; i < c.files; ++i)
      fake->putFile(fmt::format("d{}/f{:02}", i % 3, i), "payload");
    auto gated = std::make_shared<GatedHandler>(fake, Op::ReadFile);
    useHandlers(gated, protocol::testing::NewFakeHandler("smb"));
    drainEvents();
    runAsync(addPair());
    ASSERT_TRUE(gated->waitArrivals(c.workers));
    EXPECT_EQ(gated->arrivals.load(), c.workers);  // no further worker holds a file
    gated->release.release();
    auto id = join();
    EXPECT_EQ(gated->callers(), static_cast<std::size_t>(c.workers));
    EXPECT_EQ(job(id).doneFiles, c.files);
    EXPECT_EQ(statsWithJob(drainEvents()), c.progressWrites);
  }
}

// While the workers run, every progress write carries the scan's skipped count.
TEST_F(EngineTest, ProgressKeepsScanSkippedCount) {
  cfg_.MaxParallelStreams = 1;
  for (int i = 0; i < 4; ++i)
    src_->putFile("new" + std::to_string(i), "new");
  src_->putFile("same", "s");
  dst_->putFile("same", "s");
  auto second = src_->blockReads("new1");
  runAsync(addPair());
  // The first file's progress write lands while the second file is held.
  std::string id;
  for (int i = 0; i < 500; ++i) {
    for (const auto& e : drainEvents())
      if (e.Type == "job_started") id = std::get<std::string>(e.Data.at("job_id"));
    if (!id.empty() && job(id).doneFiles == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(id.empty());
  auto row = job(id);
  EXPECT_EQ(row.state, "RUNNING");
  EXPECT_EQ(row.doneFiles, 1);
  EXPECT_EQ(row.skippedFiles, 1);
  second->release();
  join();
  row = job(id);
  EXPECT_EQ(row.skippedFiles, 1);
  EXPECT_EQ(row.doneFiles, 4);
}

TEST_F(EngineTest, FailedFileRowMessages) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string rowMessage;
    std::int64_t resumeOffset;
  };
  std::vector<Case> cases = {
      {"mkdir",
       [&] { dst_->failOn(Op::MkdirAll, "dir", base::Error("mkdir dir: permission denied")); },
       "mkdir: mkdir dir: permission denied", 0},
      {"read",
       [&] {
         src_->failOn(Op::ReadFile, "dir/f", base::Error("open dir/f: no such file or directory"));
       },
       "read: open dir/f: no such file or directory", 0},
      // A write that stops part-way leaves bytes to resume from.
      {"write", [&] { src_->failReadAfter("dir/f", 4, base::Error("connection reset by peer")); },
       "write: connection reset by peer", 4},
      // Also when the destination cannot be measured then: the mark says the write began.
      {"write, destination down",
       [&] {
         src_->failReadAfter("dir/f", 4, base::Error("connection reset by peer"));
         dst_->failOn(Op::FileSize, "dir/f", base::Error("dial tcp: connection refused"));
       },
       "write: connection reset by peer", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    src_ = protocol::testing::NewFakeHandler("sftp");
    dst_ = protocol::testing::NewFakeHandler("smb");
    useHandlers(src_, dst_);
    src_->putFile("dir/f", "0123456789");
    c.arrange();
    auto id = run(addPair());
    auto rows = files(id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].state, "FAILED");
    EXPECT_EQ(rows[0].errorMessage, c.rowMessage);
    EXPECT_EQ(rows[0].resumeOffset, c.resumeOffset);
    auto failed = logs("transfer failed");
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed.back()["file"], "dir/f");
  }
}

// Many small files: every row reaches its final state although rows are written in batches.
TEST_F(EngineTest, ManyFilesAllRowsWritten) {
  cfg_.MaxParallelStreams = 4;
  for (int i = 0; i < 1500; ++i)
    src_->putFile(fmt::format("d{}/f{:04}", i % 7, i), "x");
  src_->failOn(Op::ReadFile, "d0/f0000", base::Error("permission denied"));
  auto id = run(addPair());
  std::map<std::string, int> states;
  for (const auto& f : files(id))
    ++states[f.state];
  EXPECT_EQ(states["DONE"], 1499);
  EXPECT_EQ(states["FAILED"], 1);
  EXPECT_EQ(states.size(), 2u);
  EXPECT_EQ(job(id).doneFiles, 1499);

  // The re-run records every unchanged file as a skipped row with its reason.
  auto again = run(addPair());
  auto rows = files(again);
  ASSERT_EQ(rows.size(), 1500u);
  EXPECT_EQ(rows[0].state, "FAILED");  // d0/f0000 is tried again
  EXPECT_EQ(rows[1].state, "SKIPPED");
  EXPECT_EQ(rows[1].errorMessage, "Unchanged \u2014 same size (1 B) at destination");
  EXPECT_EQ(rows[1].size, 1);
  EXPECT_EQ(job(again).skippedFiles, 1499);
}

// Yields a byte pattern without end.
class EndlessReader : public base::Reader {
 public:
  base::Result<std::size_t> read(std::span<std::byte> buf) override {
    for (auto& b : buf)
      b = static_cast<std::byte>(n_++ % 251);
    return buf.size();
  }

 private:
  std::size_t n_ = 0;
};

// A source that goes on past its listed size fails at the first byte beyond it, through reads
// or through the kernel's copy, and the destination takes at most one buffer more.
TEST(SourceReader, EndsTheFileAtItsListedSize) {
  varnel::testing::TempDir tmp("varnel-source");
  const std::filesystem::path dir = tmp.path();
  auto local = protocol::NewLocal();
  protocol::Endpoint ep;
  ep.Protocol = "local";
  ep.Path = dir.string();
  auto ctx = base::Context::background();
  constexpr std::int64_t kListed = 100000;
  const std::string expected = "size mismatch: more than 100000 bytes";

  EndlessReader endless;
  int begun = 0;
  SourceReader capped(endless, kListed, kListed, [&] { ++begun; });
  auto st = local->WriteFile(ctx, ep, "endless.bin", capped, kListed);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find(expected), std::string::npos) << st.error().message();
  EXPECT_TRUE(capped.overran());
  EXPECT_EQ(begun, 1);
  EXPECT_LE(std::filesystem::file_size(dir / "endless.bin"), kListed);

  // A local file larger than listed goes through the kernel: one chunk at most, then the end.
  std::ofstream(dir / "grown.bin", std::ios::binary) << std::string(3 * kListed, 'g');
  auto file = local->ReadFile(ctx, ep, "grown.bin");
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_GE((*file)->fd(), 0);
  SourceReader grown(**file, kListed, kListed, nullptr);
  st = local->WriteFile(ctx, ep, "copy.bin", grown, kListed);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find(expected), std::string::npos) << st.error().message();
  EXPECT_EQ(grown.fd(), -1);
  EXPECT_LE(std::filesystem::file_size(dir / "copy.bin"), 3 * kListed);

  // Exactly the listed size ends as the source does.
  std::ofstream(dir / "exact.bin", std::ios::binary) << std::string(kListed, 'e');
  file = local->ReadFile(ctx, ep, "exact.bin");
  ASSERT_TRUE(file);
  SourceReader exact(**file, kListed, kListed, nullptr);
  EXPECT_TRUE(local->WriteFile(ctx, ep, "exact-copy.bin", exact, kListed));
  EXPECT_FALSE(exact.overran());
  EXPECT_EQ(exact.count(), kListed);
}

}  // namespace
}  // namespace varnel::transfer::testing
