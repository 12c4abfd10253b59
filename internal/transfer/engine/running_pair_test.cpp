#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "internal/base/random.hpp"
#include "internal/database/db_testing.hpp"
#include "internal/protocol/local.hpp"
#include "internal/transfer/engine/engine_testing.hpp"
#include "internal/transfer/engine/test_seam.hpp"

// A pair runs one job at a time: every other start of it while that job runs is refused
// before it makes a row, and the pair is free again however the job ended.
namespace varnel::transfer::testing {
namespace {

class RunningPairTest : public EngineTest {
 protected:
  std::string pairName(const std::string& pairID) {
    auto pair = database::queries::Queries(db_).GetTransferPair(ctx, pairID);
    EXPECT_TRUE(pair) << pair.error().message();
    return pair ? pair->Name : "";
  }
  std::int64_t jobCount() { return database::testing::count(*db_, "SELECT COUNT(*) FROM jobs"); }

  // An ended job of the pair with one unfinished file, for a resume to start.
  std::string endedJob(const std::string& pairID) {
    std::string id = base::newUUID();
    database::queries::Queries q(db_);
    EXPECT_TRUE(q.CreateJob(ctx, {.ID = id, .PairID = pairID}));
    sql("UPDATE jobs SET state = 'FAILED' WHERE id = ?", {id});
    EXPECT_TRUE(q.CreateJobFile(
        ctx, {.ID = base::newUUID(), .JobID = id, .SrcPath = "f", .DstPath = "f", .SizeBytes = 4}));
    return id;
  }

  void expectRefused(const base::Result<std::string>& started, const std::string& pairID) {
    ASSERT_FALSE(started) << "a second job started: " << *started;
    EXPECT_TRUE(started.error().is(base::ErrorKind::Busy));
    EXPECT_EQ(started.error().message(), "pair " + pairName(pairID) + " already has a running job");
  }
};

// While a job of the pair runs, a run and a resume of the pair's other job are refused and make
// no row; once it has ended the pair runs again, also after a job that ended before its copy.
TEST_F(RunningPairTest, AnotherStartWhileAJobRunsIsRefused) {
  src_->putFile("f", "data");
  auto gated = std::make_shared<GatedHandler>(src_, Op::ReadFile);
  useHandlers(gated, dst_);
  const std::string pair = addPair();
  const std::string ended = endedJob(pair);
  runAsync(pair);
  ASSERT_TRUE(gated->waitArrivals(1));
  const std::int64_t rows = jobCount();
  // A start that is let through would wait at the gate: this bounds its wait.
  auto [startCtx, stop] = base::withTimeout(ctx, std::chrono::seconds(30));

  const struct {
    const char* way;
    std::function<base::Result<std::string>()> start;
  } ways[] = {
      {"run", [&] { return engine_->RunJob(startCtx, pair); }},
      {"resume", [&] { return engine_->ResumeJob(startCtx, ended); }},
  };
  for (const auto& w : ways) {
    SCOPED_TRACE(w.way);
    expectRefused(w.start(), pair);
    EXPECT_EQ(jobCount(), rows);
  }
  gated->release.release();
  EXPECT_EQ(job(join()).state, "COMPLETED");

  dst_->failOn(Op::TestConnection, "", base::Error("stat /dst: no such file or directory"), 1);
  EXPECT_EQ(job(run(pair)).state, "FAILED");
  for (const auto& w : ways) {
    SCOPED_TRACE(w.way);
    auto again = w.start();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(job(*again).state, "COMPLETED");
  }
}

// Starts of one pair at the same moment: one of them runs, every other is refused.
TEST_F(RunningPairTest, StartsAtOnceStartOneJob) {
  src_->putFile("f", "data");
  auto gated = std::make_shared<GatedHandler>(src_, Op::ListFiles);
  useHandlers(gated, dst_);
  const std::string pair = addPair();
  constexpr int kStarts = 8;
  std::vector<base::Result<std::string>> results(kStarts, std::string());
  std::atomic<int> returned{0};
  {
    Latch go;
    std::vector<std::jthread> starts;
    // Opens the gate before the starts are joined, also when an assertion below fails.
    struct Opener {
      GatedHandler& gate;
      ~Opener() { gate.release.release(); }
    } opener{*gated};
    for (int i = 0; i < kStarts; ++i)
      starts.emplace_back([&, i] {
        go.wait(ctx);
        results[i] = engine_->RunJob(ctx, pair);
        returned.fetch_add(1);
      });
    go.release();
    // The one that runs waits at its listing until every other has its answer.
    ASSERT_TRUE(eventually([&] { return returned.load() == kStarts - 1; }));
  }
  int ran = 0;
  for (const auto& r : results) {
    if (r) {
      ++ran;
      EXPECT_EQ(job(*r).state, "COMPLETED");
    } else {
      expectRefused(r, pair);
    }
  }
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(jobCount(), 1);
}

#ifdef VARNEL_TEST_SEAMS
// A local move of 1,500 files started twice back to back (a schedule tick beside a manual run):
// the second start is refused while the first is held before its first write, and once the first
// goes on every file ends at the destination, whole, and at no other place.
TEST_F(RunningPairTest, AMoveStartedTwiceLosesNothing) {
  namespace fs = std::filesystem;
  auto local = protocol::NewLocal();
  useHandlers(local, local);
  auto conn = addConnection("local");
  const auto src = fs::path(dir_) / "src", dst = fs::path(dir_) / "dst";
  constexpr int kFiles = 1500;
  for (int i = 0; i < kFiles; ++i) {
    const auto folder = src / ("d" + std::to_string(i % 15));
    fs::create_directories(folder);
    writeFile(folder / ("f" + std::to_string(i)), "file " + std::to_string(i));
  }
  fs::create_directories(dst);
  const std::string pair = addPair(conn, src.string(), conn, dst.string(), "move");
  const auto hold = fs::path(dir_) / "hold-writes";
  writeFile(hold, "held");
  ASSERT_EQ(::setenv(seam::kHoldWrites, hold.c_str(), 1), 0);

  auto running = [&] {
    return database::testing::count(*db_, "SELECT COUNT(*) FROM jobs WHERE state = 'RUNNING'");
  };
  runAsync(pair);
  const bool began = eventually([&] { return running() == 1; });
  // The second start, let through, would copy beside the first once both go on.
  base::Result<std::string> second = std::string();
  std::atomic<bool> answered{false};
  std::jthread starter([&] {
    second = engine_->RunJob(ctx, pair);
    answered = true;
  });
  const bool settled = eventually([&] { return answered.load() || running() == 2; });
  fs::remove(hold);
  ::unsetenv(seam::kHoldWrites);
  starter.join();
  const std::string first = join();
  ASSERT_TRUE(began && settled) << "the first job never began its copy";
  expectRefused(second, pair);
  EXPECT_EQ(job(first).state, "COMPLETED") << job(first).errorMessage;
  EXPECT_EQ(job(first).doneFiles, kFiles);

  std::map<std::string, std::string> want;
  for (int i = 0; i < kFiles; ++i)
    want["d" + std::to_string(i % 15) + "/f" + std::to_string(i)] =
        "file:file " + std::to_string(i);
  std::map<std::string, std::string> got;
  for (const auto& [path, content] : snapshot(dst))
    if (content != "dir") got[path] = content;
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the destination is not the source's files";
  for (const auto& [path, content] : snapshot(src))
    EXPECT_EQ(content, "dir") << path << " was left at the source";
}
#endif

}  // namespace
}  // namespace varnel::transfer::testing
