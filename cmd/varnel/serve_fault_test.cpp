// A real `varnel serve` stopped in the middle of a large local copy, by SIGKILL or SIGTERM, and
// started again on the same data folder: nothing stays stranded, and a resume continues from
// the bytes already at the destination.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/database/db.hpp"
#include "internal/database/migrate.hpp"
#include "internal/platform/portowner.hpp"
#include "internal/server/job_pages_testing.hpp"
#include "internal/testing/command.hpp"
#include "internal/testing/peer_server.hpp"
#include "internal/testing/temp_dir.hpp"

namespace varnel::cli {
namespace {

namespace fs = std::filesystem;
namespace q = database::queries;
using server::testing::Client;
using server::testing::LocalPair;
using server::testing::post;
using server::testing::waitFor;
using namespace std::chrono_literals;

constexpr std::int64_t kFileSize = 32 << 20;
// MB/s: the copy of kFileSize takes about 16 s, far longer than the test needs to stop it.
constexpr int kCapMBps = 2;

// kFileSize bytes that differ at every offset (a resume from the wrong place shows).
void writeSource(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block((1 << 20) / sizeof(std::uint64_t));
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::int64_t written = 0; written < kFileSize; written += 1 << 20) {
    for (auto& word : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      word = x;
    }
    out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
  }
}

bool sameBytes(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin()))
      return false;
  }
  return fa.eof() && fb.eof();
}

std::int64_t sizeOf(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? -1 : static_cast<std::int64_t>(size);
}

class ServeFault : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = database::Open((dir_ / "varnel.db").string());
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    ASSERT_TRUE(database::Migrate(db_));
    queries_ = std::make_unique<q::Queries>(db_);
    pair_ = server::testing::makeLocalPair(*queries_, dir_.string());
    writeSource(pair_.src / "big.bin");
    port_ = varnel::testing::serverPort();
    ASSERT_NE(port_, 0);
    client_ = Client(port_);
  }
  void TearDown() override { stop(SIGKILL); }

  // Starts the server; with a bandwidth cap the copy is slow enough to be stopped part-way.
  // env: variables the server starts with (the engine's test seams).
  void start(int capMBps, const std::vector<std::pair<std::string, std::string>>& env = {}) {
    const fs::path config = dir_ / "varnel.toml";
    std::ofstream(config) << "[server]\nhost = '127.0.0.1'\nport = " << port_
                          << "\ntls = false\n[database]\npath = '" << (dir_ / "varnel.db").string()
                          << "'\n[logging]\nlevel = 'warn'\n[transfer]\ntemp_dir = '"
                          << (dir_ / "tmp").string() << "'\nmax_bandwidth_mbps = " << capMBps
                          << "\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("XDG_DATA_HOME", dir_.c_str(), 1);
      for (const auto& [name, value] : env)
        ::setenv(name.c_str(), value.c_str(), 1);
      (void)::freopen((dir_ / "serve.err").c_str(), "a", stderr);
      ::execl(VARNEL_BIN, VARNEL_BIN, "serve", "--config", config.c_str(),
              static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    // Another program's listener on the port must not pass for ours: the listener must be our
    // child's, and a child that ended (its bind refused) ends the wait.
    bool exited = false;
    ASSERT_TRUE(waitFor(
        [&] {
          if (varnel::testing::hasEnded(pid_)) return exited = true;
          if (platform::portOwnerPid(port_) != pid_) return false;
          try {
            return client_.get("/api/health").status == 200;
          } catch (const std::exception&) {
            return false;  // not listening yet
          }
        },
        60s))
        << readLog();
    ASSERT_FALSE(exited) << "the server ended before it served; log:\n" << readLog();
  }
  // Sends sig and waits for the exit; the exit status, or -1.
  int stop(int sig) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    int status = 0;
    bool ended = waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 60s);
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string readLog() const { return server::testing::readFile(dir_ / "serve.err"); }

  void signIn() {
    client_.get("/setup");
    auto setup = client_.postForm(
        "/setup",
        {{"username", "admin"}, {"password", "Secret123"}, {"confirm_password", "Secret123"}});
    ASSERT_EQ(setup.status, 303) << setup.body << readLog();
    client_.get("/login");
    ASSERT_EQ(client_.postForm("/login", {{"username", "admin"}, {"password", "Secret123"}}).status,
              303);
  }

  q::GetJobRow job(const std::string& id) const {
    return queries_->GetJob(base::Context::background(), id).value_or(q::GetJobRow{});
  }
  std::vector<q::GetFailedJobFilesRow> unfinishedRows(const std::string& jobID) const {
    return queries_->GetFailedJobFiles(base::Context::background(), jobID)
        .value_or(std::vector<q::GetFailedJobFilesRow>{});
  }

  // Runs the pair from the web and waits until a part of the file is at the destination.
  std::string runUntilMidCopy() {
    auto r = post(client_, "/api/pairs/" + pair_.pairID + "/run");
    EXPECT_EQ(r.status, 200) << r.body;
    std::string id;
    EXPECT_TRUE(waitFor(
        [&] {
          auto jobs =
              queries_->ListJobsPaginated(base::Context::background(), {.Limit = 1, .Offset = 0});
          if (!jobs || jobs->empty()) return false;
          id = (*jobs)[0].ID;
          auto dst = sizeOf(pair_.dst / "big.bin");
          return job(id).State == "RUNNING" && dst >= (2 << 20);
        },
        60s))
        << readLog();
    EXPECT_LT(sizeOf(pair_.dst / "big.bin"), kFileSize);
    return id;
  }

  // Resumes the job; the new job's row once it answered.
  q::GetJobRow resume(const std::string& id) {
    auto r = post(client_, "/api/jobs/" + id + "/resume");
    EXPECT_EQ(r.status, 303) << r.body;
    auto location = r.header("Location");
    EXPECT_TRUE(location.starts_with("/jobs/")) << location;
    return job(location.substr(std::min<std::size_t>(6, location.size())));
  }

  // The resumed job copied only what the destination lacked, and the copy is whole.
  void expectResumedFrom(const q::GetJobRow& resumed, std::int64_t had) {
    EXPECT_EQ(resumed.State, "COMPLETED") << readLog();
    EXPECT_EQ(resumed.TotalBytes.Int64, kFileSize - had);
    EXPECT_TRUE(sameBytes(pair_.src / "big.bin", pair_.dst / "big.bin"));
  }

  varnel::testing::TempDir tmp_{"varnel-fault"};
  const fs::path dir_ = tmp_.path();
  std::shared_ptr<database::Db> db_;
  std::unique_ptr<q::Queries> queries_;
  LocalPair pair_;
  int port_ = 0;
  pid_t pid_ = -1;
  Client client_{0};
};

TEST_F(ServeFault, KilledMidCopyTheJobIsInterruptedAndResumesFromTheCopiedBytes) {
  start(kCapMBps);
  signIn();
  const std::string id = runUntilMidCopy();
  ASSERT_EQ(stop(SIGKILL), -1);  // killed, not exited
  const std::int64_t had = sizeOf(pair_.dst / "big.bin");
  ASSERT_GT(had, 0);
  ASSERT_LT(had, kFileSize);
  // A workflow run and its step that the kill left running.
  auto ctx = base::Context::background();
  ASSERT_TRUE(db_->exec(ctx, "INSERT INTO workflows (id, name) VALUES ('w', 'flow')"));
  ASSERT_TRUE(db_->exec(ctx,
                        "INSERT INTO workflow_runs (id, workflow_id, state) "
                        "VALUES ('run', 'w', 'RUNNING')"));
  ASSERT_TRUE(db_->exec(ctx,
                        "INSERT INTO workflow_run_nodes (id, run_id, node_id, state) "
                        "VALUES ('step', 'run', 'n', 'RUNNING')"));

  start(0);
  const std::string message = "Interrupted: the server stopped while the job ran";
  auto stranded = job(id);
  EXPECT_EQ(stranded.State, "FAILED");
  EXPECT_EQ(stranded.ErrorCode, "INTERRUPTED");
  EXPECT_EQ(stranded.ErrorMessage, message);
  auto rows = unfinishedRows(id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_GT(rows[0].ResumeOffset, 0);
  auto page = client_.get("/jobs/" + id);
  EXPECT_NE(page.body.find("Resume the job to continue from the bytes already copied."),
            std::string::npos);
  auto run = client_.get("/api/workflows/w/runs");
  EXPECT_NE(run.body.find("\"state\":\"FAILED\""), std::string::npos) << run.body;
  EXPECT_NE(run.body.find(message), std::string::npos) << run.body;
  auto steps = client_.get("/api/workflows/runs/run/nodes");
  EXPECT_NE(steps.body.find("\"state\":\"FAILED\""), std::string::npos) << steps.body;

  expectResumedFrom(resume(id), had);
}

// The only file row of the pair's latest job, once it is in the given state.
std::string jobOnceItsRowIs(const q::Queries& qs, const std::string& state) {
  std::string id;
  bool there = waitFor(
      [&] {
        auto ctx = base::Context::background();
        auto jobs = qs.ListJobsPaginated(ctx, {.Limit = 1, .Offset = 0});
        if (!jobs || jobs->empty()) return false;
        id = (*jobs)[0].ID;
        auto rows = qs.ListJobFilesPaginated(ctx, {.JobID = id, .Limit = 2, .Offset = 0});
        return rows && rows->size() == 1 && (*rows)[0].State == state;
      },
      60s);
  return there ? id : "";
}

// Killed after a file's row turned TRANSFERRING but before its destination was opened (the
// engine held there by its test seam): the older file at the destination is none of this
// copy's bytes, so the resume copies the file again from 0 instead of continuing it.
TEST_F(ServeFault, KilledBeforeTheDestinationOpenedTheFileIsCopiedAgainFromZero) {
#ifndef VARNEL_TEST_SEAMS
  GTEST_SKIP() << "needs the engine's test seams (a Debug build)";
#endif
  const std::string older(kFileSize / 2, 'o');
  std::ofstream(pair_.dst / "big.bin", std::ios::binary) << older;
  const fs::path hold = dir_ / "hold-writes";
  std::ofstream(hold) << "held";
  start(0, {{"VARNEL_TEST_HOLD_WRITES", hold.string()}});
  signIn();
  ASSERT_EQ(post(client_, "/api/pairs/" + pair_.pairID + "/run").status, 200);
  const std::string id = jobOnceItsRowIs(*queries_, "TRANSFERRING");
  ASSERT_FALSE(id.empty()) << readLog();
  ASSERT_EQ(stop(SIGKILL), -1);
  EXPECT_EQ(server::testing::readFile(pair_.dst / "big.bin"), older);

  start(0);
  EXPECT_EQ(job(id).ErrorCode, "INTERRUPTED");
  auto rows = unfinishedRows(id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ResumeOffset, 0);
  expectResumedFrom(resume(id), 0);
}

// Killed in the middle of a move of many files, with files copied and deleted whose rows
// were not written yet (the engine held its row writes by its test seam): the resume counts
// each such file complete, since its source is gone and its destination whole, and ends
// COMPLETED with every file at the destination.
TEST_F(ServeFault, KilledMidMoveTheResumeCompletesTheMovedFiles) {
#ifndef VARNEL_TEST_SEAMS
  GTEST_SKIP() << "needs the engine's test seams (a Debug build)";
#endif
  constexpr int kFiles = 300;
  fs::remove(pair_.src / "big.bin");
  for (int i = 0; i < kFiles; ++i)
    std::ofstream(pair_.src / ("f" + std::to_string(i) + ".txt")) << "file " << i;
  ASSERT_TRUE(db_->exec(base::Context::background(),
                        "UPDATE transfer_pairs SET mode = 'move' WHERE id = ?", {pair_.pairID}));
  const fs::path hold = dir_ / "hold-rows";
  std::ofstream(hold) << "held";
  start(0, {{"VARNEL_TEST_HOLD_ROWS", hold.string()}});
  signIn();
  ASSERT_EQ(post(client_, "/api/pairs/" + pair_.pairID + "/run").status, 200);
  ASSERT_TRUE(waitFor([&] { return fs::is_empty(pair_.src); }, 60s)) << readLog();
  auto jobs = queries_->ListJobsPaginated(base::Context::background(), {.Limit = 1, .Offset = 0});
  ASSERT_TRUE(jobs && jobs->size() == 1);
  const std::string id = (*jobs)[0].ID;
  EXPECT_EQ(job(id).State, "RUNNING");
  ASSERT_EQ(stop(SIGKILL), -1);
  EXPECT_EQ(unfinishedRows(id).size(), static_cast<std::size_t>(kFiles));  // none written DONE

  start(0);
  auto resumed = resume(id);
  EXPECT_EQ(resumed.State, "COMPLETED") << resumed.ErrorMessage << readLog();
  EXPECT_EQ(resumed.SkippedFiles.Int64, kFiles);  // every file was found complete
  for (int i = 0; i < kFiles; ++i)
    EXPECT_EQ(server::testing::readFile(pair_.dst / ("f" + std::to_string(i) + ".txt")),
              "file " + std::to_string(i));
  EXPECT_TRUE(fs::is_empty(pair_.src));
}

// Killed after a move's copy was whole but before it deleted its source (the engine held there
// by its test seam): the row is not DONE, so the resume finds the copy whole and the source as
// it was, deletes the source without copying again, and ends COMPLETED with 1 of 1 done.
TEST_F(ServeFault, KilledBeforeAMoveDeletedItsSourceTheResumeFinishesTheMove) {
#ifndef VARNEL_TEST_SEAMS
  GTEST_SKIP() << "needs the engine's test seams (a Debug build)";
#endif
  ASSERT_TRUE(db_->exec(base::Context::background(),
                        "UPDATE transfer_pairs SET mode = 'move' WHERE id = ?", {pair_.pairID}));
  const fs::path hold = dir_ / "hold-deletes";
  std::ofstream(hold) << "held";
  start(0, {{"VARNEL_TEST_HOLD_DELETES", hold.string()}});
  signIn();
  ASSERT_EQ(post(client_, "/api/pairs/" + pair_.pairID + "/run").status, 200);
  const std::string id = jobOnceItsRowIs(*queries_, "TRANSFERRING");
  ASSERT_FALSE(id.empty()) << readLog();
  // The whole copy is there, and the row says its write began.
  ASSERT_TRUE(waitFor(
      [&] {
        auto rows = unfinishedRows(id);
        return sizeOf(pair_.dst / "big.bin") == kFileSize && rows.size() == 1 &&
               rows[0].ResumeOffset > 0;
      },
      60s))
      << readLog();
  ASSERT_EQ(stop(SIGKILL), -1);
  ASSERT_TRUE(fs::exists(pair_.src / "big.bin"));

  start(0);
  EXPECT_EQ(job(id).ErrorCode, "INTERRUPTED");
  ASSERT_EQ(unfinishedRows(id).size(), 1u);
  auto resumed = resume(id);
  EXPECT_EQ(resumed.State, "COMPLETED") << resumed.ErrorMessage << readLog();
  EXPECT_EQ(resumed.TotalFiles.Int64, 1);
  EXPECT_EQ(resumed.DoneFiles.Int64, 1);
  EXPECT_EQ(resumed.TotalBytes.Int64, 0);  // nothing left to copy
  EXPECT_FALSE(fs::exists(pair_.src / "big.bin"));
  EXPECT_EQ(sizeOf(pair_.dst / "big.bin"), kFileSize);
}

TEST_F(ServeFault, TerminatedMidCopyTheJobIsCancelledAndResumable) {
  start(kCapMBps);
  signIn();
  const std::string id = runUntilMidCopy();
  ASSERT_EQ(stop(SIGTERM), 0) << readLog();
  EXPECT_EQ(job(id).State, "CANCELLED");
  const std::int64_t had = sizeOf(pair_.dst / "big.bin");
  ASSERT_GT(had, 0);
  ASSERT_LT(had, kFileSize);

  start(0);
  EXPECT_EQ(job(id).State, "CANCELLED");  // an ended job is left as it is
  expectResumedFrom(resume(id), had);
}

// A local user who may write into the source folder links the server's own database (which
// holds the credential key) into it: the running server's job skips that link with its
// reason and copies the link to a file inside the source.
TEST_F(ServeFault, APlantedLinkToTheServersDatabaseIsNeverCopied) {
  fs::create_symlink(dir_ / "varnel.db", pair_.src / "varnel.db");
  server::testing::writeFile(pair_.src / "notes.txt", "notes");
  fs::create_symlink("notes.txt", pair_.src / "notes-link.txt");
  start(0);
  signIn();
  auto r = post(client_, "/api/pairs/" + pair_.pairID + "/run");
  ASSERT_EQ(r.status, 200) << r.body;
  auto ctx = base::Context::background();
  std::string id;
  ASSERT_TRUE(waitFor(
      [&] {
        auto jobs = queries_->ListJobsPaginated(ctx, {.Limit = 1, .Offset = 0});
        if (!jobs || jobs->empty()) return false;
        id = (*jobs)[0].ID;
        return job(id).State == "COMPLETED" || job(id).State == "FAILED";
      },
      60s))
      << readLog();
  auto row = job(id);
  EXPECT_EQ(row.State, "COMPLETED") << row.ErrorMessage;
  EXPECT_EQ(row.SkippedFiles.Int64, 1);
  auto rows = queries_->ListJobFilesPaginated(ctx, {.JobID = id, .Limit = 10, .Offset = 0});
  ASSERT_TRUE(rows) << rows.error().message();
  std::map<std::string, std::string> got;
  for (const auto& f : *rows)
    got[f.SrcPath] = f.State + " " + f.ErrorMessage;
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"big.bin", "DONE "},
                     {"notes-link.txt", "DONE "},
                     {"notes.txt", "DONE "},
                     {"varnel.db", "SKIPPED link points outside the base"}}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(pair_.dst / "varnel.db")));
  EXPECT_EQ(server::testing::readFile(pair_.dst / "notes-link.txt"), "notes");
}

}  // namespace
}  // namespace varnel::cli
