// SMB through the engine: the classification of the handler's failures, the mirror suite, and
// jobs onto the share of tests/peers (as root, on 127.0.0.1), which folds the case of names.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/slashpath.hpp"
#include "internal/base/strings.hpp"
#include "internal/protocol/peers/smb_peer.hpp"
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

}  // namespace
}  // namespace varnel::transfer
