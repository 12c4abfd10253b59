// SMB through the engine: the classification of the handler's failures, the mirror suite, and
// jobs onto the share of tests/peers (as root, on 127.0.0.1), which folds the case of names.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/slashpath.hpp"
#include "internal/base/strings.hpp"
#include "internal/protocol/peers/smb_peer.hpp"
#include "internal/testing/loopback.hpp"
#include "internal/testing/peer_server.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/transfer/engine/mirror_test_suite.hpp"
#include "internal/transfer/engine/peer_job_testing.hpp"
#include "internal/transfer/errors.hpp"
#include "internal/transfer/errors_test_suite.hpp"
#include "internal/transfer/scanner.hpp"

namespace varnel::transfer {
namespace {

namespace fs = std::filesystem;
using namespace protocol::testing::smbpeer;
using protocol::Endpoint;
using protocol::testing::ContractTarget;
using testing::HandlerErrorContract;
using testing::MirrorFromPeer;

INSTANTIATE_TEST_SUITE_P(Smb, HandlerErrorContract, ::testing::Values(contractTarget()),
                         ContractTarget::testName);
INSTANTIATE_TEST_SUITE_P(Smb, MirrorFromPeer, ::testing::Values(contractTarget()),
                         ContractTarget::testName);

// Jobs from a local folder onto the share, which takes names that differ only in case for one
// file (as Windows does): one file per such name, never two workers on it, and a mirror that
// never deletes the copy of a file the source holds under another case.
class SmbFoldedNames : public ::testing::Test {
 protected:
  struct Sides {
    std::unique_ptr<varnel::testing::TempDir> src = std::make_unique<varnel::testing::TempDir>();
    Endpoint dst = SmbServer::get()->fresh();
    std::string pair;
  };
  Sides sides(const std::string& mode) {
    Sides s;
    Endpoint local;
    local.Protocol = "local";
    local.Path = s.src->path().string();
    s.pair = job_.makePair(local, s.dst, mode);
    return s;
  }
  static void put(const Sides& s, const std::string& rel, const std::string& content) {
    fs::create_directories((s.src->path() / rel).parent_path());
    std::ofstream(s.src->path() / rel, std::ios::binary) << content;
  }
  // The share's files below the pair's base, by path, with their bytes.
  std::map<std::string, std::string> share(const Sides& s) const {
    std::map<std::string, std::string> out;
    fs::path base = SmbServer::get()->local(base::baseName(s.dst.Path));
    for (const auto& e : fs::recursive_directory_iterator(base))
      if (e.is_regular_file())
        out[fs::relative(e.path(), base).generic_string()] =
            varnel::testing::readText(e.path().string());
    return out;
  }
  // Each file row's state and, when it has one, its message.
  std::map<std::string, std::string> rows(const std::string& jobID) {
    std::map<std::string, std::string> out;
    for (const auto& r : job_.fileRows(jobID))
      out[r.path] = r.message.empty() ? r.state : r.state + ": " + r.message;
    return out;
  }

  transfer::testing::MirrorJob job_{SmbServer::get()->handler};
};

TEST_F(SmbFoldedNames, OneFilePerNameHoldsTheFirstInNameOrder) {
  const std::map<std::string, std::string> source{
      {"REPORT.txt", "AAAAAaaaaa"}, {"Report.TXT", "BBBBBbbbbb"}, {"report.txt", "CCCCCccccc"},
      {"A/b.txt", "upper folder"},  {"a/B.txt", "lower folder"},  {"solo.txt", "solo"}};
  const std::map<std::string, std::string> want{
      {"A/b.txt", "upper folder"}, {"REPORT.txt", "AAAAAaaaaa"}, {"solo.txt", "solo"}};
  const std::string dup = "SKIPPED: name differs only in case from ";
  const std::string same = "SKIPPED: Unchanged \u2014 same size ";
  for (std::string mode : {"copy", "copy_overwrite", "move", "sync_mirror", "sync_update"}) {
    SCOPED_TRACE(mode);
    auto s = sides(mode);
    for (const auto& [rel, content] : source)
      put(s, rel, content);
    bool overwrite = mode == "copy_overwrite";
    bool moves = mode == "move";
    std::map<std::string, std::string> skippedRows{{"Report.TXT", dup + "REPORT.txt"},
                                                   {"a/B.txt", dup + "A/b.txt"},
                                                   {"report.txt", dup + "REPORT.txt"}};
    auto first = job_.runPair(s.pair);
    EXPECT_EQ(job_.jobState(first), "COMPLETED");
    auto firstRows = skippedRows;
    for (const auto& [rel, content] : want)
      firstRows[rel] = "DONE";
    EXPECT_EQ(rows(first), firstRows);
    EXPECT_EQ(share(s), want);
    // A move takes only what it copied; the names it skipped stay at the source.
    EXPECT_EQ(fs::exists(s.src->path() / "REPORT.txt"), !moves);
    EXPECT_TRUE(fs::exists(s.src->path() / "report.txt"));
    if (moves) continue;

    auto second = job_.runPair(s.pair);
    EXPECT_EQ(job_.jobState(second), "COMPLETED");
    auto secondRows = skippedRows;
    for (const auto& [rel, content] : want)
      secondRows[rel] =
          overwrite
              ? "DONE"
              : same + "(" + transfer::formatScanBytes(static_cast<std::int64_t>(content.size())) +
                    ") at destination";
    EXPECT_EQ(rows(second), secondRows);
    EXPECT_EQ(share(s), want);
  }
}

// Moves onto the share over several runs: a source name that differs only in case from a file
// the share holds already is never written over it, since that file came from another source
// name whose source the move deleted. Every content still exists somewhere after each run.
TEST_F(SmbFoldedNames, MovesAcrossRunsNeverWriteOverAnotherCase) {
  const std::map<std::string, std::string> source{
      {"REPORT.txt", "A"}, {"Report.TXT", "BB"}, {"report.txt", "CCC"}};
  const std::string dup = "SKIPPED: name differs only in case from ";
  for (std::string mode : {"move", "move_overwrite"}) {
    SCOPED_TRACE(mode);
    auto s = sides(mode);
    for (const auto& [rel, content] : source)
      put(s, rel, content);
    for (int run = 1; run <= 3; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      auto id = job_.runPair(s.pair);
      EXPECT_EQ(job_.jobState(id), "COMPLETED");
      // The first run moves the first name; later ones find it on the share.
      std::map<std::string, std::string> want{
          {"Report.TXT", dup + "REPORT.txt"},
          {"report.txt", dup + (run == 1 ? "REPORT.txt" : "Report.TXT")}};
      if (run == 1) want["REPORT.txt"] = "DONE";
      EXPECT_EQ(rows(id), want);
      EXPECT_EQ(share(s), (std::map<std::string, std::string>{{"REPORT.txt", "A"}}));
      std::map<std::string, std::string> left;
      for (const auto& e : fs::directory_iterator(s.src->path()))
        left[e.path().filename().string()] = varnel::testing::readText(e.path().string());
      EXPECT_EQ(left,
                (std::map<std::string, std::string>{{"Report.TXT", "BB"}, {"report.txt", "CCC"}}));
    }
  }
}

// After a rename that changes only case at the source, the share still lists the old name; the
// mirror must take it for the source's file, not delete it as extra.
TEST_F(SmbFoldedNames, ACaseOnlyRenameAtTheSourceKeepsTheFileOnTheShare) {
  struct Rename {
    std::string from, to, before, after;
  };
  const std::vector<Rename> renames{{"report.txt", "Report.txt", "same bytes", "same bytes"},
                                    {"notes.txt", "NOTES.TXT", "old", "new and longer"},
                                    {"docs/plan.txt", "Docs/plan.txt", "plan", "plan"}};
  auto s = sides("sync_mirror");
  for (const auto& r : renames)
    put(s, r.from, r.before);
  EXPECT_EQ(job_.jobState(job_.runPair(s.pair)), "COMPLETED");
  for (const auto& r : renames) {
    fs::path to = s.src->path() / r.to;
    fs::create_directories(to.parent_path());
    fs::rename(s.src->path() / r.from, to);
    std::ofstream(to, std::ios::binary) << r.after;
  }
  fs::remove(s.src->path() / "docs");
  EXPECT_EQ(job_.jobState(job_.runPair(s.pair)), "COMPLETED");

  std::map<std::string, std::string> folded, want;
  for (const auto& [rel, content] : share(s))
    folded[base::foldCase(rel)] = content;
  for (const auto& r : renames)
    want[base::foldCase(r.to)] = r.after;
  EXPECT_EQ(folded, want);
}

// A share folder the server refuses to list is a skipped row named after it, with the cause:
// the job's skipped count shows that part of the source was left out.
TEST(SmbSource, AnUnreadableFolderIsASkippedRow) {
  auto* smb = SmbServer::get();
  Endpoint src = smb->fresh();
  const std::string dir = smb->local(base::baseName(src.Path));
  fs::create_directories(dir + "/open");
  fs::create_directories(dir + "/locked");
  std::ofstream(dir + "/open/a.txt") << "a";
  std::ofstream(dir + "/locked/b.txt") << "b";
  smb->chownToUser(dir);
  fs::permissions(dir + "/locked", fs::perms::none);
  transfer::testing::MirrorJob job(smb->handler);
  Endpoint local;
  local.Protocol = "local";
  local.Path = (job.dir() / "copy").string();
  fs::create_directories(local.Path);
  auto id = job.runPair(job.makePair(src, local, "copy"));
  fs::permissions(dir + "/locked", fs::perms::owner_all);
  auto out = job.outcome(id);
  EXPECT_EQ(out.state, "COMPLETED") << out.code << " " << out.message;
  ASSERT_EQ(out.skipped.size(), 1u);
  EXPECT_EQ(out.skipped["locked"], "folder could not be read: readdir \"" +
                                       base::baseName(src.Path) + "/locked\": permission denied");
  EXPECT_EQ(transfer::testing::readJob(*job.db(), id).skippedFiles, 1);
  EXPECT_EQ(varnel::testing::readText(local.Path + "/open/a.txt"), "a");
}

// A share whose server stops answering mid-copy (every process of the smbd stopped): the job
// fails within the i/o limit (lowered here from the product's 60 s), every file it had under
// way with the time-out, and once the server answers again a connection test opens a new
// session.
TEST(SmbStalledServer, AJobFailsWithinTheIoLimitAndTheNextTestReconnects) {
  using namespace std::chrono_literals;
  using SteadyClock = std::chrono::steady_clock;
  constexpr auto kIoLimit = 2s;
  constexpr std::size_t kSize = 16u << 20;
  protocol::SMBOptions o = SmbServer::options();
  o.ioTimeout = kIoLimit;
  auto smb = std::make_shared<protocol::SMB>(o);
  transfer::testing::MirrorJob job(smb);
  // 8 s for the two files: long enough to stop the server part-way.
  job.config().MaxBandwidthMBps = 4;
  varnel::testing::TempDir src;
  for (const char* name : {"a.bin", "b.bin"})
    std::ofstream(src.path() / name, std::ios::binary) << std::string(kSize, 'x');
  Endpoint local;
  local.Protocol = "local";
  local.Path = src.path().string();
  Endpoint share = SmbServer::get()->fresh();
  auto pair = job.makePair(local, share, "copy");
  // A first session starts the server's helpers, which can take longer than the limit.
  auto ctx = base::Context::background();
  ASSERT_TRUE(SmbServer::get()->handler->TestConnection(ctx, share));
  ASSERT_TRUE(smb->TestConnection(ctx, share));

  auto run = std::async(std::launch::async, [&] { return job.runPair(pair); });
  fs::path arrived = SmbServer::get()->local(base::baseName(share.Path));
  auto began = SteadyClock::now();
  auto copied = [&] {
    std::error_code ec;
    std::uintmax_t n = 0;
    for (const char* name : {"a.bin", "b.bin"}) {
      auto size = fs::file_size(arrived / name, ec);
      n += ec ? 0 : size;
    }
    return n;
  };
  while (copied() < (1u << 20)) {
    ASSERT_LT(SteadyClock::now() - began, 20s) << "the copy did not begin";
    ASSERT_EQ(run.wait_for(5ms), std::future_status::timeout) << "the job ended before the stop";
  }
  varnel::testing::StoppedProcesses stopped;
  ASSERT_TRUE(
      stopped.stop(varnel::testing::processesNaming(SmbServer::get()->server.dir() + "/smb.conf")));
  auto stoppedAt = SteadyClock::now();
  bool ended = run.wait_for(kIoLimit + 20s) == std::future_status::ready;
  auto took = SteadyClock::now() - stoppedAt;
  stopped.resume();
  ASSERT_TRUE(ended) << "the job stayed RUNNING after its server stopped answering";
  auto id = run.get();
  // One limit and the job's own wind-down, with room for a loaded machine; a wait per call took
  // seven limits and more.
  EXPECT_LT(took, 2 * kIoLimit + 2s) << "one i/o limit, not one per call";
  auto out = job.outcome(id);
  EXPECT_EQ(out.state, "FAILED") << out.message;
  for (const auto& row : job.fileRows(id)) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(row.state, "FAILED");
    EXPECT_EQ(transfer::ClassifyFileError(row.message), "Timeout") << row.message;
  }

  auto tested = smb->TestConnection(ctx, share);
  EXPECT_TRUE(tested) << tested.error().message();
  base::StringReader again("after the stall");
  auto put = smb->WriteFile(ctx, share, "after.txt", again, 15);
  EXPECT_TRUE(put) << put.error().message();
}

// A server that stops answering (every smbd process of the fixture's server stopped) while a
// job moves a file to or from it: the shutdown, a job's Cancel and a workflow's Cancel end the
// job within 3 s, the stalled session goes, and the pair's next run waits on a new session's
// connect limit, not on the old session; a check and a probe end within their 5 s.

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kStallFileSize = 16u << 20;
// Room for a loaded machine (the sanitizer build, other tests).
constexpr auto kSlack = 2s;

// A job from a local folder to a fresh base on the share, or back, copying one file of
// kStallFileSize slowly enough to be stopped part-way.
struct StallPair {
  Endpoint src, dst;
  fs::path arriving;  // where the destination's copy grows
  std::string pair;
};

StallPair stallPair(transfer::testing::MirrorJob& job, const Endpoint& share, bool toShare) {
  static std::atomic<int> locals{0};
  Endpoint local;
  local.Protocol = "local";
  local.Path = (job.dir() / ("local" + std::to_string(++locals))).string();
  fs::create_directories(local.Path);
  fs::path shareDir = SmbServer::get()->local(base::baseName(share.Path));
  StallPair p{toShare ? local : share, toShare ? share : local,
              (toShare ? shareDir : fs::path(local.Path)) / "big.bin", ""};
  fs::path source = (toShare ? fs::path(local.Path) : shareDir) / "big.bin";
  std::ofstream(source, std::ios::binary) << std::string(kStallFileSize, 'x');
  SmbServer::get()->chownToUser(shareDir.string());
  p.pair = job.makePair(p.src, p.dst, "copy");
  return p;
}

using JobRun = std::future<base::Result<std::string>>;

// Waits until a part of the pair's file has arrived while its job still runs.
void awaitPart(const StallPair& p, JobRun& run) {
  auto deadline = SteadyClock::now() + 20s;
  std::error_code ec;
  while (fs::file_size(p.arriving, ec) < (1u << 20) || ec) {
    ASSERT_LT(SteadyClock::now(), deadline) << "the copy did not begin";
    ASSERT_EQ(run.wait_for(5ms), std::future_status::timeout)
        << "the job ended before its server stopped";
  }
}

std::vector<int> fixtureServer() {
  return varnel::testing::processesNaming(SmbServer::get()->server.dir() + "/smb.conf");
}

// Runs op on a task of its own; when it has not ended within `within`, the server is let go so
// that a call that would wait for ever returns and the test fails instead of hanging.
template <typename Op>
auto endsWithin(SteadyClock::duration within, varnel::testing::StoppedProcesses& stopped, Op op) {
  auto task = std::async(std::launch::async, std::move(op));
  bool ended = task.wait_for(within) == std::future_status::ready;
  if (!ended) stopped.resume();
  return std::pair{ended, task.get()};
}

// Each way to end a job mid-file, uploads and downloads: the job ends CANCELLED within 3 s,
// and the pair's next run, with the server still stopped, fails on a new session's connect
// limit (the fixture's 5 s) with a time-out, not on the stalled session.
TEST(SmbStalledSession, ShutdownAndCancelsEndTheJobAtOnceAndTheNextRunDoesNotWait) {
  enum class End { Shutdown, JobCancel, WorkflowCancel };
  struct Case {
    const char* name;
    bool toShare;
    End end;
  };
  for (const Case& c : {Case{"shutdown during an upload", true, End::Shutdown},
                        Case{"shutdown during a download", false, End::Shutdown},
                        Case{"job cancel during an upload", true, End::JobCancel},
                        Case{"job cancel during a download", false, End::JobCancel},
                        Case{"workflow cancel during an upload", true, End::WorkflowCancel},
                        Case{"workflow cancel during a download", false, End::WorkflowCancel}}) {
    SCOPED_TRACE(c.name);
    auto smb = std::make_shared<protocol::SMB>(SmbServer::options());
    transfer::testing::MirrorJob job(smb);
    job.config().MaxBandwidthMBps = 4;  // 4 s for the file: room to stop the server part-way
    Endpoint share = SmbServer::get()->fresh();
    StallPair p = stallPair(job, share, c.toShare);
    auto [runCtx, cancelRun] = base::withCancel(base::Context::background());
    std::promise<std::string> created;
    JobRun run = std::async(std::launch::async, [&, ctx = runCtx] {
      return job.engine()->RunJob(ctx, p.pair, [&](const base::Result<std::string>& id) {
        created.set_value(id.value_or(""));
      });
    });
    std::string jobID = created.get_future().get();
    awaitPart(p, run);
    varnel::testing::StoppedProcesses stopped;
    ASSERT_TRUE(stopped.stop(fixtureServer()));
    auto began = SteadyClock::now();
    switch (c.end) {
      case End::Shutdown:
        job.engine()->CancelAllJobs();
        EXPECT_TRUE(smb->Close());
        break;
      case End::JobCancel:
        EXPECT_TRUE(job.engine()->CancelJob(jobID));
        break;
      case End::WorkflowCancel:
        cancelRun();
        break;
    }
    auto [ended, id] = endsWithin(30s, stopped, [&] { return run.get(); });
    ASSERT_TRUE(ended) << "the job waited on its stalled server";
    EXPECT_LT(SteadyClock::now() - began, 3s);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(job.outcome(*id).state, "CANCELLED") << job.outcome(*id).message;

    auto again = SteadyClock::now();
    auto [nextEnded, next] = endsWithin(30s, stopped, [&] { return job.runPair(p.pair); });
    ASSERT_TRUE(nextEnded) << "the next run waited on the stalled session";
    EXPECT_LT(SteadyClock::now() - again, SmbServer::options().connectTimeout + kSlack);
    auto out = job.outcome(next);
    EXPECT_EQ(out.state, "FAILED") << out.message;
    EXPECT_NE(out.message.find("negotiate: connection timed out"), std::string::npos)
        << out.message;
  }
}

// A job leaves its session cached; the server then stops. The scheduler's check of the
// connection and the health probe each end within their 5 s.
TEST(SmbStalledSession, TheCheckAndTheProbeOfAStalledCachedSessionEndInFiveSeconds) {
  auto smb = std::make_shared<protocol::SMB>(SmbServer::options());
  transfer::testing::MirrorJob job(smb);
  varnel::testing::TempDir src;
  std::ofstream(src.path() / "a.txt") << "alpha";
  Endpoint local;
  local.Protocol = "local";
  local.Path = src.path().string();
  Endpoint share = SmbServer::get()->fresh();
  std::string conn = job.addConnection(share);
  auto pair = job.addPair(job.addConnection(local), local.Path, conn, share.Path, "copy");
  ASSERT_EQ(job.outcome(job.runPair(pair)).state, "COMPLETED");
  ASSERT_EQ(smb->cachedSessions(), 1u);
  varnel::testing::StoppedProcesses stopped;
  ASSERT_TRUE(stopped.stop(fixtureServer()));

  struct Case {
    const char* name;
    std::function<base::Status(const base::Context&)> run;
  };
  for (const Case& c :
       {Case{"the scheduler's check",
             [&](const base::Context& ctx) { return job.engine()->CheckConnection(ctx, conn); }},
        Case{"the health probe",
             [&](const base::Context& ctx) { return smb->TestConnection(ctx, share); }}}) {
    SCOPED_TRACE(c.name);
    auto began = SteadyClock::now();
    auto [ended, st] = endsWithin(30s, stopped, [&] {
      auto [ctx, release] = base::withTimeout(base::Context::background(), 5s);
      auto out = c.run(ctx);
      release();
      return out;
    });
    ASSERT_TRUE(ended);
    EXPECT_LT(SteadyClock::now() - began, 5s + kSlack);
    ASSERT_FALSE(st);
    EXPECT_EQ(ClassifyError(st.error()).Title, "Connection Timed Out") << st.error().message();
  }
  EXPECT_EQ(smb->cachedSessions(), 0u) << "the stalled session leaves the cache";
}

// Two servers behind one handler, as a running server has them: while one stops answering
// mid-file, the other's probe and a job to it go on at their own pace, and the stalled job
// still ends at once on its Cancel.
TEST(SmbStalledSession, AStalledServerHoldsNoCallToAnotherServer) {
  varnel::testing::PeerServer second("smb-server.sh");
  ASSERT_TRUE(second.start()) << second.error();
  auto smb = std::make_shared<protocol::SMB>(SmbServer::options());
  transfer::testing::MirrorJob job(smb);
  job.config().MaxBandwidthMBps = 4;
  StallPair stalling = stallPair(job, SmbServer::get()->fresh(), true);

  Endpoint healthy = SmbServer::get()->account();
  healthy.Port = second.port();
  healthy.Pass = second.get("SMB_PASS");
  healthy.Path = second.get("SMB_SHARE") + "/healthy";
  fs::create_directories(second.get("SMB_ROOT") + "/healthy");
  SmbServer::get()->chownToUser(second.get("SMB_ROOT") + "/healthy");
  Endpoint local;
  local.Protocol = "local";
  local.Path = (job.dir() / "healthy-source").string();
  fs::create_directories(local.Path);
  std::ofstream(fs::path(local.Path) / "small.txt") << "to the healthy server";
  std::string healthyPair = job.makePair(local, healthy, "copy");
  // A first session starts the server's helpers, which can take longer than the probe's limit.
  ASSERT_TRUE(smb->TestConnection(base::Context::background(), healthy));

  auto [runCtx, cancelRun] = base::withCancel(base::Context::background());
  JobRun run = std::async(std::launch::async,
                          [&, ctx = runCtx] { return job.engine()->RunJob(ctx, stalling.pair); });
  awaitPart(stalling, run);
  varnel::testing::StoppedProcesses stopped;
  ASSERT_TRUE(stopped.stop(fixtureServer()));
  std::this_thread::sleep_for(1500ms);  // the stalled job's next request waits on its server

  auto began = SteadyClock::now();
  auto [probed, probe] = endsWithin(30s, stopped, [&] {
    auto [ctx, release] = base::withTimeout(base::Context::background(), 5s);
    auto out = smb->TestConnection(ctx, healthy);
    release();
    return out;
  });
  ASSERT_TRUE(probed);
  EXPECT_TRUE(probe) << probe.error().message();
  EXPECT_LT(SteadyClock::now() - began, 2s) << "the probe waited on the stalled server";

  began = SteadyClock::now();
  auto [launched, id] = endsWithin(30s, stopped, [&] { return job.runPair(healthyPair); });
  ASSERT_TRUE(launched);
  EXPECT_EQ(job.outcome(id).state, "COMPLETED") << job.outcome(id).message;
  EXPECT_LT(SteadyClock::now() - began, 5s) << "the job waited on the stalled server";
  EXPECT_EQ(run.wait_for(0s), std::future_status::timeout) << "the stalled job ended early";

  began = SteadyClock::now();
  cancelRun();
  auto [cancelled, stalledID] = endsWithin(30s, stopped, [&] { return run.get(); });
  ASSERT_TRUE(cancelled);
  EXPECT_LT(SteadyClock::now() - began, 3s);
  ASSERT_TRUE(stalledID) << stalledID.error().message();
  EXPECT_EQ(job.outcome(*stalledID).state, "CANCELLED");
  stopped.resume();
  second.destroy();
}

// Nobody cancels: the stalled file fails within the product's 60 s i/o limit.
TEST(SmbStalledSession, AStalledFileFailsWithinTheIoLimitWhenNobodyCancels) {
  auto smb = std::make_shared<protocol::SMB>(protocol::SMBOptions{});
  transfer::testing::MirrorJob job(smb);
  job.config().MaxBandwidthMBps = 4;
  StallPair p = stallPair(job, SmbServer::get()->fresh(), true);
  JobRun run = std::async(std::launch::async, [&] {
    return job.engine()->RunJob(base::Context::background(), p.pair);
  });
  awaitPart(p, run);
  varnel::testing::StoppedProcesses stopped;
  ASSERT_TRUE(stopped.stop(fixtureServer()));
  auto began = SteadyClock::now();
  auto [ended, id] = endsWithin(90s, stopped, [&] { return run.get(); });
  ASSERT_TRUE(ended) << "the job stayed RUNNING past the i/o limit";
  EXPECT_LT(SteadyClock::now() - began, 60s + 3 * kSlack);
  ASSERT_TRUE(id) << id.error().message();
  auto out = job.outcome(*id);
  EXPECT_EQ(out.state, "FAILED") << out.message;
  for (const auto& row : job.fileRows(*id))
    EXPECT_EQ(ClassifyFileError(row.message), "Timeout") << row.message;
}

// A listener that accepts and never speaks: the connect limit ends the session set-up, and
// the failure reads as a time-out, as it does for the other protocols.
TEST(SmbSilentListener, EndsWithinTheConnectLimitAsATimeOut) {
  auto [listener, port] = varnel::testing::listenLoopback();
  ASSERT_GE(listener, 0);
  Endpoint ep = SmbServer::get()->account();
  ep.Port = port;
  ep.Path = "transfers";
  protocol::SMBOptions o;
  o.connectTimeout = 2s;
  protocol::SMB smb(o);
  auto began = SteadyClock::now();
  auto st = smb.TestConnection(base::Context::background(), ep);
  EXPECT_LT(SteadyClock::now() - began, o.connectTimeout + kSlack);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "SMB session 127.0.0.1:" + std::to_string(port) + ": negotiate: connection timed out");
  EXPECT_EQ(ClassifyError(st.error()).Title, "Connection Timed Out");
  ::close(listener);
}

}  // namespace
}  // namespace varnel::transfer
