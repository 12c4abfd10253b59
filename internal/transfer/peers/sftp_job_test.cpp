// SFTP through the engine: the classification of the handler's failures, the mirror suite,
// whole jobs against the sshd of tests/peers (as root, on 127.0.0.1) and a server that stops
// answering, and the scheduler's checks against a server that never speaks.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/slashpath.hpp"
#include "internal/base/strings.hpp"
#include "internal/protocol/local.hpp"
#include "internal/protocol/peers/sftp_peer.hpp"
#include "internal/protocol/sftp.hpp"
#include "internal/scheduler/scheduler.hpp"
#include "internal/testing/fake_clock.hpp"
#include "internal/testing/log_capture.hpp"
#include "internal/testing/loopback.hpp"
#include "internal/transfer/engine/mirror_test_suite.hpp"
#include "internal/transfer/engine/peer_job_testing.hpp"
#include "internal/transfer/errors.hpp"
#include "internal/transfer/errors_test_suite.hpp"

namespace varnel::transfer {
namespace {

namespace fs = std::filesystem;
using namespace protocol;
using namespace protocol::testing::sftppeer;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using protocol::testing::ContractTarget;
using protocol::testing::patternBytes;
using protocol::testing::PatternReader;
using testing::HandlerErrorContract;
using testing::MirrorFromPeer;

INSTANTIATE_TEST_SUITE_P(Sftp, HandlerErrorContract, ::testing::Values(contractTarget()),
                         ContractTarget::testName);
INSTANTIATE_TEST_SUITE_P(Sftp, MirrorFromPeer, ::testing::Values(contractTarget()),
                         ContractTarget::testName);

// A mistyped path is a missing path to the engine, never an unreachable server.
TEST_F(SftpTest, MissingPathsClassifyAsNotFound) {
  Endpoint missing = ep_;
  missing.Path = ep_.Path + "/mistyped";
  auto test = sftp_->TestConnection(ctx_, missing);
  ASSERT_FALSE(test);
  EXPECT_EQ(transfer::PreflightCode("src", test.error()), "SRC_PATH_NOT_FOUND")
      << test.error().message();
  EXPECT_EQ(transfer::PreflightCode("dst", test.error()), "DST_PATH_NOT_FOUND");
  auto read = sftp_->ReadFile(ctx_, ep_, "mistyped.txt");
  ASSERT_FALSE(read);
  EXPECT_EQ(transfer::ClassifyError(read.error()).Title, "Path Not Found")
      << read.error().message();
  EXPECT_EQ(transfer::ClassifyFileError(read.error().message()), "File Not Found");
}

// A name with a line break, which any client can give a file here, is skipped by the scan as
// an unsafe path: it never reaches a destination, where an FTP server would read a command in it.
TEST_F(SftpTest, NamesWithLineBreaksAreSkippedAsUnsafe) {
  ASSERT_TRUE(put("ok.txt", "ok"));
  ASSERT_TRUE(put("line\nbreak.txt", "n"));
  ASSERT_TRUE(put("w\r\nDELE victim.txt/in.txt", "d"));
  transfer::testing::MirrorJob job(env_->handler);
  auto out = job.run(ep_, {});
  EXPECT_EQ(out.state, "COMPLETED") << out.code << " " << out.message;
  EXPECT_EQ(out.left, std::vector<std::string>{"ok.txt"});
  EXPECT_EQ(out.skipped,
            (std::map<std::string, std::string>{{"line\nbreak.txt", "unsafe path"},
                                                {"w\r\nDELE victim.txt/in.txt", "unsafe path"}}));
}

// Whole jobs through the engine between this server and a local folder.
class SftpJobTest : public SftpTest {
 protected:
  void SetUp() override {
    SftpTest::SetUp();
    job_ = std::make_unique<transfer::testing::PeerJob>(
        std::vector<std::shared_ptr<Handler>>{sftp_, NewLocal()});
    local_.Protocol = "local";
    local_.Path = (job_->dir() / "local").string();
    fs::create_directories(local_.Path);
  }
  // Copies run at 1 MB/s until uncapped, so a test can act while one is part-way.
  void cap(std::int64_t mbps) { job_->engine().UpdateBandwidthConfig(4, mbps); }
  static std::int64_t sizeOf(const std::string& path) {
    std::error_code ec;
    auto n = fs::file_size(path, ec);
    return ec ? -1 : static_cast<std::int64_t>(n);
  }
  // The file's time moved ten seconds on: another version, as a listing sees it.
  static void touchLater(const std::string& path) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 10, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  static void setModTime(const std::string& path, std::time_t t) {
    const timespec times[2] = {{0, UTIME_OMIT}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  std::unique_ptr<transfer::testing::PeerJob> job_;
  Endpoint local_;
};

// The server goes away in the middle of a file: the write fails and the destination cannot
// even be measured then, yet the row keeps the mark that the write began, so the resume (the
// server back) continues from the bytes the destination holds.
TEST_F(SftpJobTest, AServerStoppedMidFileLeavesTheWriteResumable) {
  // At 1 MB/s the copy is part-way for half a minute after its first MiB, room enough for a
  // busy machine to stop the server while the file is still open.
  constexpr std::int64_t kSize = 32 << 20;
  const std::string remote = ep_.Path + "/big.bin";
  std::ofstream(local_.Path + "/big.bin", std::ios::binary) << patternBytes(0, kSize);
  cap(1);
  auto id = job_->runAsync(job_->pair(local_, ep_, "copy"));
  ASSERT_TRUE(transfer::testing::eventually([&] { return sizeOf(remote) >= (1 << 20); }));
  env_->server.stop();
  job_->join();
  const std::int64_t had = sizeOf(remote);
  ASSERT_TRUE(env_->server.start()) << env_->server.error();
  ASSERT_GT(had, 0);
  ASSERT_LT(had, kSize);
  EXPECT_EQ(job_->job(id).state, "FAILED");
  auto rows = job_->files(id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, "FAILED");
  EXPECT_GT(rows[0].resumeOffset, 0) << "the mark that the write began";

  cap(0);
  auto resumed = job_->job(job_->resume(id));
  EXPECT_EQ(resumed.state, "COMPLETED") << resumed.errorMessage;
  EXPECT_EQ(resumed.totalBytes, kSize - had);
  EXPECT_EQ(resumed.doneBytes, kSize - had);
  EXPECT_TRUE(varnel::testing::readText(remote) == patternBytes(0, kSize)) << "the file differs";
}

// rclone's server empties a file it opens for writing and refuses writes at an offset: the
// resume of an upload stopped part-way copies the file again from 0 at once, so one resume
// completes it.
TEST_F(SftpJobTest, AResumeOntoAServerThatWritesOnlyFromTheStartCopiesTheFileWhole) {
  const std::string shortPort = env_->server.get("SFTP_SHORT_PORT");
  if (shortPort.empty()) GTEST_SKIP() << "rclone is not installed";
  constexpr std::int64_t kSize = 16 << 20;
  const std::string remote = ep_.Path + "/big.bin";
  Endpoint rclone = ep_;
  rclone.Port = std::stoi(shortPort);
  rclone.Path = "/" + fs::relative(ep_.Path, env_->server.get("SFTP_ROOT")).string();
  std::ofstream(local_.Path + "/big.bin", std::ios::binary) << patternBytes(0, kSize);
  cap(1);
  auto id = job_->runAsync(job_->pair(local_, rclone, "copy"));
  ASSERT_TRUE(transfer::testing::eventually([&] { return sizeOf(remote) >= (1 << 20); }));
  ASSERT_TRUE(job_->engine().CancelJob(id));
  job_->join();
  ASSERT_LT(sizeOf(remote), kSize);
  cap(0);
  auto resumed = job_->job(job_->resume(id));
  EXPECT_EQ(resumed.state, "COMPLETED") << resumed.errorMessage;
  EXPECT_TRUE(varnel::testing::readText(remote) == patternBytes(0, kSize)) << "the file differs";
}

// A move cancelled part-way, then its source rewritten with a new version of the same size:
// the resume copies the new version whole (never the old one's start with the new one's end)
// and only then deletes the source. Both versions' times lie in one minute, the first on the
// minute itself: SFTP gives seconds, and the seconds differ.
TEST_F(SftpJobTest, ASourceRewrittenBeforeTheResumeIsCopiedAgainFromZero) {
  // Long enough at 1 MB/s that a busy machine's cancel still lands part-way.
  constexpr std::int64_t kSize = 16 << 20;
  const std::string remote = ep_.Path + "/doc.bin";
  const std::string local = local_.Path + "/doc.bin";
  const std::time_t minute = (std::time(nullptr) / 60 - 1) * 60;
  std::ofstream(remote, std::ios::binary) << patternBytes(0, kSize);
  setModTime(remote, minute);
  env_->chownToUser(remote);
  cap(1);
  auto id = job_->runAsync(job_->pair(ep_, local_, "move"));
  ASSERT_TRUE(transfer::testing::eventually([&] { return sizeOf(local) >= (1 << 20); }));
  ASSERT_TRUE(job_->engine().CancelJob(id));
  job_->join();
  ASSERT_LT(sizeOf(local), kSize);

  std::ofstream(remote, std::ios::binary) << std::string(kSize, 'N');
  setModTime(remote, minute + 10);
  cap(0);
  auto resumed = job_->job(job_->resume(id));
  EXPECT_EQ(resumed.state, "COMPLETED") << resumed.errorMessage;
  EXPECT_EQ(resumed.totalBytes, kSize);
  EXPECT_TRUE(varnel::testing::readText(local) == std::string(kSize, 'N'))
      << "the copy is no one version";
  EXPECT_FALSE(fs::exists(remote));
}

// A move whose source is replaced by a rename while it is copied keeps the new version: the
// row says the source changed, the copy of the old version is removed, and a resume moves the
// new version.
TEST_F(SftpJobTest, AMoveKeepsASourceReplacedDuringTheCopy) {
  const std::string remote = ep_.Path + "/a.txt";
  std::ofstream(remote) << "version one";
  std::ofstream(ep_.Path + "/b.txt") << "bravo";
  bool replaced = false;
  auto hooked = std::make_shared<transfer::testing::HookedHandler>(
      "local", NewLocal(), [&](const std::string& path) {
        if (path != "a.txt" || replaced) return;
        replaced = true;
        std::ofstream(remote + ".new") << "version two";
        touchLater(remote + ".new");
        fs::rename(remote + ".new", remote);
      });
  job_ = std::make_unique<transfer::testing::PeerJob>(
      std::vector<std::shared_ptr<Handler>>{sftp_, hooked});
  local_.Path = (job_->dir() / "local").string();
  fs::create_directories(local_.Path);
  auto id = job_->run(job_->pair(ep_, local_, "move"));
  auto row = job_->job(id);
  EXPECT_EQ(row.state, "FAILED");
  EXPECT_EQ(row.errorCode, "PARTIAL_FAILURE");
  auto rows = job_->files(id);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].state, "FAILED");
  EXPECT_EQ(rows[0].errorMessage, "source changed during the copy; kept");
  EXPECT_EQ(rows[1].state, "DONE");
  EXPECT_EQ(varnel::testing::readText(remote), "version two");
  EXPECT_FALSE(fs::exists(local_.Path + "/a.txt"));
  EXPECT_FALSE(fs::exists(ep_.Path + "/b.txt"));

  auto resumed = job_->job(job_->resume(id));
  EXPECT_EQ(resumed.state, "COMPLETED") << resumed.errorMessage;
  EXPECT_EQ(varnel::testing::readText(local_.Path + "/a.txt"), "version two");
  EXPECT_FALSE(fs::exists(remote));
}

// Sessions stopped (SIGSTOP) the way a hung server stops answering: their TCP connections
// stay open and the kernel still takes bytes, but no answer comes. Let go on destruction.
class StoppedSessions {
 public:
  ~StoppedSessions() { resume(); }
  // Stops the sessions that are not in `before`; false when there is none.
  bool stop(const std::set<int>& now, const std::set<int>& before) {
    std::lock_guard lock(mu_);
    for (int pid : now)
      if (!before.contains(pid) && ::kill(pid, SIGSTOP) == 0) stopped_.push_back(pid);
    at_ = SteadyClock::now();
    return !stopped_.empty();
  }
  void resume() {
    std::lock_guard lock(mu_);
    for (int pid : stopped_)
      ::kill(pid, SIGCONT);
    stopped_.clear();
  }
  SteadyClock::time_point at() {
    std::lock_guard lock(mu_);
    return at_;
  }

 private:
  std::mutex mu_;
  std::vector<int> stopped_;
  SteadyClock::time_point at_;
};

// Runs op on a task of its own. When it has not ended within `within`, the stopped sessions are
// let go, so that a call that would wait for ever returns and the test fails instead of hanging.
template <typename Op>
auto endsWithin(SteadyClock::duration within, StoppedSessions& stopped, Op op) {
  auto task = std::async(std::launch::async, std::move(op));
  bool ended = task.wait_for(within) == std::future_status::ready;
  if (!ended) stopped.resume();
  return std::pair{ended, task.get()};
}

// Hands out the bytes of another reader and calls fn once `at` of them have gone.
class CallingReader : public base::Reader {
 public:
  CallingReader(base::Reader& inner, std::size_t at, std::function<void()> fn)
      : inner_(inner), at_(at), fn_(std::move(fn)) {}
  base::Result<std::size_t> read(std::span<std::byte> buf) override {
    if (fn_ && given_ >= at_) std::exchange(fn_, nullptr)();
    auto n = inner_.read(buf);
    if (n) given_ += *n;
    return n;
  }

 private:
  base::Reader& inner_;
  std::size_t at_;
  std::function<void()> fn_;
  std::size_t given_ = 0;
};

constexpr auto kIoLimit = 2s;
constexpr std::size_t kStallFileSize = 16u << 20;

// A server that stops answering mid-file: the read or the write fails with "i/o timeout" once
// nothing came back for the i/o limit (lowered here from the product's 60 s), a time-out to
// the engine, and the next call dials a new session.
TEST_F(SftpTest, AServerThatStopsAnsweringMidFileFailsTheCallWithIoTimeout) {
  std::ofstream(ep_.Path + "/source.bin", std::ios::binary) << patternBytes(0, kStallFileSize);
  SFTPOptions o = env_->options();
  o.ioTimeout = kIoLimit;
  struct Case {
    const char* name;
    std::function<base::Status(SFTP&, const std::function<void()>&)> run;
    std::string want;
  };
  const std::vector<Case> cases{
      {"write",
       [&](SFTP& h, const std::function<void()>& stopServer) {
         PatternReader pattern(kStallFileSize);
         CallingReader src(pattern, 3u << 20, stopServer);
         return h.WriteFile(ctx_, ep_, "stalled.bin", src, kStallFileSize);
       },
       "write " + base::quote(ep_.Path + "/stalled.bin") + ": i/o timeout"},
      {"read",
       [&](SFTP& h, const std::function<void()>& stopServer) -> base::Status {
         auto r = h.ReadFile(ctx_, ep_, "source.bin");
         if (!r) return std::unexpected(r.error());
         std::vector<std::byte> buf(1 << 20);
         VN_TRY((*r)->read(buf));
         stopServer();
         for (;;) {
           auto n = (*r)->read(buf);
           if (!n) return std::unexpected(n.error());
           if (*n == 0) return {};
         }
       },
       "i/o timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = std::make_shared<SFTP>(o);
    auto before = env_->sessionProcesses();
    ASSERT_EQ(text(h->TestConnection(ctx_, ep_)), "<ok>");
    StoppedSessions stopped;
    auto stopServer = [&] { ASSERT_TRUE(stopped.stop(env_->sessionProcesses(), before)); };
    auto [ended, st] = endsWithin(kIoLimit + 20s, stopped, [&] { return c.run(*h, stopServer); });
    ASSERT_TRUE(ended) << "the call waited on after the server stopped answering";
    EXPECT_LT(SteadyClock::now() - stopped.at(), kIoLimit + 3s);
    EXPECT_EQ(text(st), c.want);
    EXPECT_EQ(transfer::ClassifyFileError(text(st)), "Timeout");
    stopped.resume();
    EXPECT_EQ(text(h->TestConnection(ctx_, ep_)), "<ok>") << "a new session after the stall";
    EXPECT_EQ(h->dials(), 2u);
  }
}

// Through the engine, either way: a job whose SFTP side stops answering mid-file ends FAILED
// with its code, and the file's row keeps the time-out.
TEST_F(SftpTest, AJobWhosePeerStopsAnsweringMidFileEndsWithItsCode) {
  for (bool toSftp : {true, false}) {
    SCOPED_TRACE(toSftp ? "local to SFTP" : "SFTP to local");
    SFTPOptions o = env_->options();
    o.ioTimeout = kIoLimit;
    transfer::testing::MirrorJob job(std::make_shared<SFTP>(o));
    // 4 s for the file: long enough to stop the server part-way.
    job.config().MaxBandwidthMBps = 4;
    Endpoint remote = env_->fresh();
    Endpoint local;
    local.Protocol = "local";
    local.Path = (job.dir() / "local").string();
    fs::create_directories(local.Path);
    const Endpoint& src = toSftp ? local : remote;
    const Endpoint& dst = toSftp ? remote : local;
    std::ofstream(src.Path + "/big.bin", std::ios::binary) << patternBytes(0, kStallFileSize);
    env_->chownToUser(remote.Path);
    auto pair =
        job.addPair(job.addConnection(src), src.Path, job.addConnection(dst), dst.Path, "copy");
    auto before = env_->sessionProcesses();
    StoppedSessions stopped;
    auto run = std::async(std::launch::async,
                          [&] { return job.engine()->RunJob(base::Context::background(), pair); });
    // Until a part of the file has arrived.
    auto deadline = SteadyClock::now() + 20s;
    std::error_code ec;
    while (fs::file_size(dst.Path + "/big.bin", ec) < (1u << 20) || ec) {
      ASSERT_LT(SteadyClock::now(), deadline) << "the copy did not begin";
      ASSERT_EQ(run.wait_for(5ms), std::future_status::timeout)
          << "the job ended before its peer stopped: "
          << job.outcome(run.get().value_or("")).message;
    }
    ASSERT_TRUE(stopped.stop(env_->sessionProcesses(), before));
    auto [ended, id] = endsWithin(20s, stopped, [&] { return run.get(); });
    ASSERT_TRUE(ended) << "the job stayed RUNNING after its peer stopped answering";
    ASSERT_TRUE(id) << id.error().message();
    auto out = job.outcome(*id);
    EXPECT_EQ(out.state, "FAILED") << out.message;
    EXPECT_EQ(out.code, "ALL_FILES_FAILED") << out.message;
    std::string fileError;
    ASSERT_TRUE(job.db()->queryOne(base::Context::background(),
                                   "SELECT COALESCE(error_message, '') FROM job_files "
                                   "WHERE job_id = ?",
                                   {*id}, [&](const database::Row& r) {
                                     fileError = r.getText(0);
                                     return base::Status{};
                                   }));
    EXPECT_NE(fileError.find("i/o timeout"), std::string::npos) << fileError;
    EXPECT_EQ(transfer::ClassifyFileError(fileError), "Timeout") << fileError;
  }
}

// rclone's server stopped whole, its listener with its sessions: the upload fails within the
// i/o limit, and its row is not held by a look at the destination that would wait out a new
// session's dial.
TEST_F(SftpTest, AnUploadToAStoppedRcloneServerFailsWithinTheIoLimit) {
  const std::string shortPort = env_->server.get("SFTP_SHORT_PORT");
  if (shortPort.empty()) GTEST_SKIP() << "rclone is not installed";
  SFTPOptions o = env_->options();
  o.ioTimeout = kIoLimit;
  transfer::testing::MirrorJob job(std::make_shared<SFTP>(o));
  job.config().MaxBandwidthMBps = 4;
  Endpoint remote = env_->fresh();
  const std::string folder = remote.Path;
  remote.Port = std::stoi(shortPort);
  remote.Path = "/" + fs::relative(folder, env_->server.get("SFTP_ROOT")).string();
  Endpoint local;
  local.Protocol = "local";
  local.Path = (job.dir() / "local").string();
  fs::create_directories(local.Path);
  std::ofstream(local.Path + "/big.bin", std::ios::binary) << patternBytes(0, kStallFileSize);
  auto pair = job.addPair(job.addConnection(local), local.Path, job.addConnection(remote),
                          remote.Path, "copy");
  auto run = std::async(std::launch::async,
                        [&] { return job.engine()->RunJob(base::Context::background(), pair); });
  // Until a part of the file has arrived, under whatever name rclone writes it.
  auto arrived = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
      if (e.is_regular_file(ec) && e.file_size(ec) >= (1u << 20)) return true;
    return false;
  };
  auto deadline = SteadyClock::now() + 20s;
  while (!arrived()) {
    ASSERT_LT(SteadyClock::now(), deadline) << "the copy did not begin";
    ASSERT_EQ(run.wait_for(5ms), std::future_status::timeout)
        << "the job ended before its peer stopped: " << job.outcome(run.get().value_or("")).message;
  }
  const int rclone = std::stoi(varnel::testing::readText(env_->server.dir() + "/rclone.pid"));
  StoppedSessions stopped;
  ASSERT_TRUE(stopped.stop({rclone}, {}));
  auto [ended, id] = endsWithin(20s, stopped, [&] { return run.get(); });
  ASSERT_TRUE(ended) << "the job stayed RUNNING after its peer stopped answering";
  EXPECT_LT(SteadyClock::now() - stopped.at(), kIoLimit + 3s);
  stopped.resume();
  ASSERT_TRUE(id) << id.error().message();
  auto out = job.outcome(*id);
  EXPECT_EQ(out.state, "FAILED") << out.message;
}

// A large file read over several sessions and stopped half way, by the server killed or by its
// sessions stopped answering: the destination holds a whole prefix of the file (its ranges
// were written in order), and the resume reads the rest the same way, byte for byte.
TEST_F(SftpJobTest, ALargeDownloadStoppedHalfWayResumesByteForByte) {
  constexpr std::int64_t kSize = (96 << 20) + 4321;
  SFTPOptions o = env_->options();
  o.ioTimeout = 2s;
  job_ = std::make_unique<transfer::testing::PeerJob>(
      std::vector<std::shared_ptr<Handler>>{std::make_shared<SFTP>(o), NewLocal()});
  local_.Path = (job_->dir() / "local").string();
  fs::create_directories(local_.Path);
  const std::string remote = ep_.Path + "/large.bin";
  const std::string local = local_.Path + "/large.bin";
  std::ofstream(remote, std::ios::binary) << patternBytes(0, kSize);
  env_->chownToUser(remote);
  struct Case {
    const char* name;
    bool kill;  // kill -9 of the server, else its sessions stopped (SIGSTOP)
  };
  for (const Case& c : {Case{"server killed", true}, Case{"sessions stopped", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove(local);
    cap(8);
    auto id = job_->runAsync(job_->pair(ep_, local_, "copy"));
    ASSERT_TRUE(transfer::testing::eventually([&] { return sizeOf(local) >= (16 << 20); }));
    StoppedSessions stopped;
    if (c.kill) {
      auto pids = env_->sessionProcesses();
      pids.insert(std::stoi(varnel::testing::readText(env_->server.dir() + "/sshd.pid")));
      for (int pid : pids)
        ::kill(pid, SIGKILL);
    } else {
      // All of them: the sessions the last case's resume left in the cache serve this one.
      ASSERT_TRUE(stopped.stop(env_->sessionProcesses(), {}));
    }
    job_->join();
    stopped.resume();
    if (c.kill) {
      env_->server.stop();  // the rest of the peer: rclone's server beside sshd
      ASSERT_TRUE(env_->server.start()) << env_->server.error();
    }
    const std::int64_t had = sizeOf(local);
    ASSERT_GT(had, 0);
    ASSERT_LT(had, kSize);
    EXPECT_TRUE(varnel::testing::readText(local) == patternBytes(0, had)) << "not a prefix";
    EXPECT_EQ(job_->job(id).state, "FAILED");
    cap(0);
    auto resumed = job_->job(job_->resume(id));
    EXPECT_EQ(resumed.state, "COMPLETED") << resumed.errorMessage;
    EXPECT_EQ(resumed.totalBytes, kSize - had);
    EXPECT_TRUE(varnel::testing::readText(local) == patternBytes(0, kSize)) << "the file differs";
  }
}

// A large file whose source changes while its ranges are read fails as any copy of a changed
// source does, and leaves no copy behind.
TEST_F(SftpJobTest, ALargeSourceChangedDuringTheStreamsFailsTheFile) {
  constexpr std::int64_t kSize = 96 << 20;
  const std::string remote = ep_.Path + "/large.bin";
  const std::string local = local_.Path + "/large.bin";
  std::ofstream(remote, std::ios::binary) << patternBytes(0, kSize);
  env_->chownToUser(remote);
  cap(16);
  auto id = job_->runAsync(job_->pair(ep_, local_, "copy"));
  ASSERT_TRUE(transfer::testing::eventually([&] { return sizeOf(local) >= (8 << 20); }));
  touchLater(remote);
  job_->join();
  auto rows = job_->files(id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, "FAILED");
  EXPECT_EQ(rows[0].errorMessage, "source changed during the copy");
  EXPECT_FALSE(fs::exists(local));
}

// The job's rate is the sum over its streams: the cap holds.
TEST_F(SftpJobTest, ALargeDownloadHoldsTheBandwidthCap) {
  constexpr std::int64_t kSize = 100 << 20;
  const std::string remote = ep_.Path + "/large.bin";
  std::ofstream(remote, std::ios::binary) << patternBytes(0, kSize);
  env_->chownToUser(remote);
  // Between two sizes of the destination: past the dials and the limiter's first burst, and
  // before the job's own end (its look at the source, its rows).
  constexpr std::int64_t kFrom = 8 << 20;
  constexpr double kMiB = 1 << 20;
  const std::string local = local_.Path + "/large.bin";
  cap(20);
  auto id = job_->runAsync(job_->pair(ep_, local_, "copy"));
  ASSERT_TRUE(transfer::testing::eventually([&] { return sizeOf(local) >= kFrom; }));
  const auto from = SteadyClock::now();
  const std::int64_t fromSize = sizeOf(local);
  ASSERT_TRUE(transfer::testing::eventually([&] { return sizeOf(local) == kSize; }));
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - from).count();
  job_->join();
  auto done = job_->job(id);
  ASSERT_EQ(done.state, "COMPLETED") << done.errorMessage;
  // Never above the cap by more than 5 %; below it only by what the limiter itself gives up
  // on a loaded machine (one stream's 18 MiB/s under the sanitizer there).
  const double rate = static_cast<double>(kSize - fromSize) / kMiB / seconds;
  EXPECT_LE(rate, 21.0) << "MiB/s";
  EXPECT_GE(rate, 16.0) << "MiB/s";
}

// A server that accepts connections and never speaks: every wait for a session slot and every
// dial ends with the caller's context, and none starts once that context has ended.

// Room for a loaded machine (the sanitizer build, other tests); far below what a wait that
// ignores its context costs (a whole dial of 10 s or more).
constexpr auto kSlack = 2s;

Endpoint silentAccount(int port) {
  Endpoint ep;
  ep.Protocol = "sftp";
  ep.Host = "127.0.0.1";
  ep.Port = port;
  ep.User = "someone";
  ep.Pass = "secret";
  ep.Path = "/";
  return ep;
}

std::string dialFailure(const Endpoint& ep, const std::string& why) {
  return "SSH dial " + sftpAddress(ep) + ": " + why;
}

class SftpSilentServer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(silent_.ok()); }

  varnel::testing::SilentServer silent_;
  Endpoint ep_ = silentAccount(silent_.port());
  // The product's limits: 10 s for a dial, 4 sessions per account.
  std::shared_ptr<SFTP> sftp_ = std::make_shared<SFTP>(SFTPOptions{.knownHostsFile = "/dev/null"});
};

// Callers on one account hold all four session slots with dials that may take the full
// connect limit; a health probe with 5 s still ends in 5 s, and cancelling the others ends
// their dials and slot waits at once, without a dial more.
TEST_F(SftpSilentServer, SlotWaitsAndDialsEndWithTheCallersContext) {
  auto [longCtx, cancelLong] = base::withCancel(base::Context::background());
  struct Outcome {
    std::string error;
    SteadyClock::time_point ended;
  };
  std::vector<Outcome> longOnes(8);
  std::vector<std::jthread> callers;
  for (auto& out : longOnes)
    callers.emplace_back([&, ctx = longCtx] {
      auto st = sftp_->TestConnection(ctx, ep_);
      out.error = st ? "<ok>" : st.error().message();
      out.ended = SteadyClock::now();
    });
  ASSERT_TRUE(silent_.waitAccepted(4, 5s)) << "four dials hold the slots";

  auto began = SteadyClock::now();
  auto [probeCtx, release] = base::withTimeout(base::Context::background(), 5s);
  auto probe = sftp_->TestConnection(probeCtx, ep_);
  auto probed = SteadyClock::now() - began;
  release();
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().message(), dialFailure(ep_, "context deadline exceeded"));
  EXPECT_EQ(transfer::ClassifyError(probe.error()).Title, "Connection Timed Out");
  EXPECT_LT(probed, 5s + kSlack) << "the probe's 5 s hold while others dial";

  auto cancelled = SteadyClock::now();
  cancelLong();
  callers.clear();
  for (const auto& out : longOnes) {
    EXPECT_EQ(out.error, dialFailure(ep_, "context canceled"));
    EXPECT_LT(out.ended - cancelled, 3s) << "a cancelled dial or slot wait ends at once";
  }
  EXPECT_EQ(silent_.accepted(), 4) << "no dial beyond the four slots, none after the cancel";
}

// Without a deadline of the caller's, the connect limit bounds the whole dial; the time-out
// reads as one to the engine, as FTP's and WebDAV's do.
TEST_F(SftpSilentServer, TheConnectLimitEndsADialAsATimeOut) {
  SFTPOptions o{.knownHostsFile = "/dev/null"};
  o.connectTimeout = 1s;
  SFTP quick(o);
  auto began = SteadyClock::now();
  auto st = quick.TestConnection(base::Context::background(), ep_);
  EXPECT_LT(SteadyClock::now() - began, 1s + kSlack);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), dialFailure(ep_, "connection timed out"));
  EXPECT_EQ(transfer::ClassifyError(st.error()).Code, "TIMEOUT");
}

// Twenty pairs scheduled on one silent server: the scheduler tests both sides of each pair
// under its 5-second limits, so every pair's check ends within 10 s; stopping the scheduler
// while checks dial ends them within 3 s and starts no further dial.
TEST_F(SftpSilentServer, ScheduledChecksEndInTimeAndStopIsPrompt) {
  varnel::testing::LogCapture logs;
  transfer::testing::MirrorJob job(sftp_);
  constexpr int kPairs = 20;
  for (int i = 0; i < kPairs; ++i)
    job.addPair(job.addConnection(ep_), "/", job.addConnection(ep_), "/", "copy");
  ASSERT_TRUE(job.db()->exec(base::Context::background(),
                             "UPDATE transfer_pairs SET schedule = '* * * * *', "
                             "schedule_enabled = 1",
                             {}));
  // 2026-03-02 09:59:30 UTC.
  auto clock =
      std::make_shared<varnel::testing::FakeClock>(base::SysTime{std::chrono::seconds{1772445570}});
  auto sched = scheduler::New(job.db(), job.engine(), clock);
  sched->Start();
  struct StopAtExit {
    std::shared_ptr<scheduler::Scheduler> s;
    bool stopped = false;
    ~StopAtExit() {
      if (!stopped) s->Stop();
    }
  } atExit{sched};
  ASSERT_TRUE(clock->waitIdle());

  const std::string kSkipped = "Scheduler: skipping \u2014 connection unreachable";
  auto ticked = SteadyClock::now();
  clock->advance(30s);  // 10:00
  auto checked = [&] { return logs.with(kSkipped).size() >= kPairs; };
  while (!checked() && SteadyClock::now() - ticked < 10s + kSlack)
    (void)logs.waitFor(kSkipped, kPairs);
  auto tookAll = SteadyClock::now() - ticked;
  ASSERT_TRUE(checked()) << logs.with(kSkipped).size() << " pairs checked";
  EXPECT_LT(tookAll, 10s + kSlack) << "every pair's two checks of 5 s";
  for (const auto& w : logs.with(kSkipped)) {
    EXPECT_EQ(w.value("src", ""), dialFailure(ep_, "context deadline exceeded")) << w.dump();
    EXPECT_EQ(w.value("dst", ""), dialFailure(ep_, "context deadline exceeded")) << w.dump();
  }
  {
    auto [settle, release] = base::withTimeout(base::Context::background(), 10s);
    ASSERT_TRUE(sched->waitTicks(settle));
    release();
  }

  const int before = silent_.accepted();
  clock->advance(60s);  // 10:01
  ASSERT_TRUE(silent_.waitAccepted(before + 4, 5s)) << "the next minute's checks dial";
  auto stopping = SteadyClock::now();
  sched->Stop();
  atExit.stopped = true;
  EXPECT_LT(SteadyClock::now() - stopping, 3s);
  EXPECT_EQ(silent_.accepted(), before + 4) << "no dial starts once the scheduler stops";
}

// A session whose server stops answering while a caller uses it: the caller's context (a
// cancel, the shutdown, the 5-second check) ends the call in progress at once, and every job
// on it fails within the i/o limit. The handler's i/o limit here is the peer fixture's 20 s
// unless a test lowers it, so only the mechanism under test can end a call sooner.

// A job from src to dst, both bases of their own, copying one file of kStallFileSize.
struct StallPair {
  Endpoint src, dst;
  std::string pair;
};

StallPair stallPair(SftpServer& env, transfer::testing::MirrorJob& job, bool toSftp) {
  static std::atomic<int> locals{0};
  Endpoint remote = env.fresh();
  Endpoint local;
  local.Protocol = "local";
  local.Path = (job.dir() / ("local" + std::to_string(++locals))).string();
  fs::create_directories(local.Path);
  StallPair p{toSftp ? local : remote, toSftp ? remote : local, ""};
  std::ofstream(p.src.Path + "/big.bin", std::ios::binary) << patternBytes(0, kStallFileSize);
  env.chownToUser(remote.Path);
  p.pair = job.addPair(job.addConnection(p.src), p.src.Path, job.addConnection(p.dst), p.dst.Path,
                       "copy");
  return p;
}

using JobRun = std::future<base::Result<std::string>>;

// Waits until a part of the pair's file has arrived while its job still runs.
void awaitPart(const StallPair& p, JobRun& run) {
  auto deadline = SteadyClock::now() + 20s;
  std::error_code ec;
  while (fs::file_size(p.dst.Path + "/big.bin", ec) < (1u << 20) || ec) {
    ASSERT_LT(SteadyClock::now(), deadline) << "the copy did not begin";
    ASSERT_EQ(run.wait_for(5ms), std::future_status::timeout)
        << "the job ended before its peer stopped";
  }
}

// Shutdown (running jobs cancelled, then the handlers closed, as the server does it) and a
// workflow run's cancel (the context its transfer node runs the job under) end a job whose
// upload or download waits on a stopped server within 3 s, CANCELLED.
TEST_F(SftpTest, AStalledTransferEndsAtOnceOnShutdownOrCancel) {
  struct Case {
    const char* name;
    bool toSftp, shutdown;
  };
  for (const Case& c : {Case{"shutdown during an upload", true, true},
                        Case{"shutdown during a download", false, true},
                        Case{"workflow cancel during an upload", true, false},
                        Case{"workflow cancel during a download", false, false}}) {
    SCOPED_TRACE(c.name);
    auto sftp = std::make_shared<SFTP>(env_->options());
    transfer::testing::MirrorJob job(sftp);
    job.config().MaxBandwidthMBps = 4;  // 4 s for the file: room to stop the server part-way
    StallPair p = stallPair(*env_, job, c.toSftp);
    auto before = env_->sessionProcesses();
    StoppedSessions stopped;
    auto [runCtx, cancelRun] = base::withCancel(base::Context::background());
    JobRun run = std::async(std::launch::async,
                            [&, ctx = runCtx] { return job.engine()->RunJob(ctx, p.pair); });
    awaitPart(p, run);
    ASSERT_TRUE(stopped.stop(env_->sessionProcesses(), before));
    auto began = SteadyClock::now();
    if (c.shutdown) {
      job.engine()->CancelAllJobs();
      EXPECT_TRUE(sftp->Close());
    } else {
      cancelRun();
    }
    auto [ended, id] = endsWithin(30s, stopped, [&] { return run.get(); });
    ASSERT_TRUE(ended) << "the job waited on its stalled peer";
    EXPECT_LT(SteadyClock::now() - began, 3s);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(job.outcome(*id).state, "CANCELLED") << job.outcome(*id).message;
    EXPECT_EQ(sftp->cachedSessions(), 0u) << "the stopped sessions leave the cache";
  }
}

// Two jobs, an upload and a download, share the account's one session; when its server stops
// answering, each fails within the i/o limit (lowered here), not one limit after the other.
TEST_F(SftpTest, EveryJobOnAStalledSessionFailsWithinTheIoLimit) {
  SFTPOptions o = env_->options();
  o.ioTimeout = kIoLimit;
  o.maxSessionsPerKey = 1;
  auto sftp = std::make_shared<SFTP>(o);
  transfer::testing::MirrorJob job(sftp);
  job.config().MaxBandwidthMBps = 4;
  StallPair up = stallPair(*env_, job, true), down = stallPair(*env_, job, false);
  auto before = env_->sessionProcesses();
  StoppedSessions stopped;
  auto start = [&](const StallPair& p) {
    return std::async(std::launch::async,
                      [&] { return job.engine()->RunJob(base::Context::background(), p.pair); });
  };
  JobRun upRun = start(up), downRun = start(down);
  awaitPart(up, upRun);
  awaitPart(down, downRun);
  ASSERT_EQ(sftp->dials(), 1u) << "both jobs on one session";
  ASSERT_TRUE(stopped.stop(env_->sessionProcesses(), before));
  for (JobRun* run : {&upRun, &downRun}) {
    auto [ended, id] = endsWithin(30s, stopped, [&] { return run->get(); });
    ASSERT_TRUE(ended) << "the job waited on its stalled peer";
    EXPECT_LT(SteadyClock::now() - stopped.at(), kIoLimit + kSlack);
    ASSERT_TRUE(id) << id.error().message();
    auto out = job.outcome(*id);
    EXPECT_EQ(out.state, "FAILED") << out.message;
  }
}

// A job leaves its session in the cache; when that server then stops answering, the
// scheduler's next check of the pair probes the cached session under its 5-second limit and
// skips the pair within those 5 s.
TEST_F(SftpTest, AScheduledCheckOfAStalledCachedSessionEndsInFiveSeconds) {
  varnel::testing::LogCapture logs;
  auto sftp = std::make_shared<SFTP>(env_->options());
  transfer::testing::MirrorJob job(sftp);
  Endpoint remote = env_->fresh();
  Endpoint local;
  local.Protocol = "local";
  local.Path = (job.dir() / "local").string();
  fs::create_directories(local.Path);
  std::ofstream(local.Path + "/a.txt") << "alpha";
  auto before = env_->sessionProcesses();
  auto pair = job.addPair(job.addConnection(local), local.Path, job.addConnection(remote),
                          remote.Path, "copy");
  ASSERT_EQ(job.outcome(job.runPair(pair)).state, "COMPLETED");
  ASSERT_GT(sftp->cachedSessions(), 0u);
  StoppedSessions stopped;
  ASSERT_TRUE(stopped.stop(env_->sessionProcesses(), before));

  ASSERT_TRUE(job.db()->exec(base::Context::background(),
                             "UPDATE transfer_pairs SET schedule = '* * * * *', "
                             "schedule_enabled = 1",
                             {}));
  // 2026-03-02 09:59:30 UTC.
  auto clock =
      std::make_shared<varnel::testing::FakeClock>(base::SysTime{std::chrono::seconds{1772445570}});
  auto sched = scheduler::New(job.db(), job.engine(), clock);
  sched->Start();
  ASSERT_TRUE(clock->waitIdle());
  const std::string kSkipped = "Scheduler: skipping \u2014 connection unreachable";
  auto ticked = SteadyClock::now();
  clock->advance(30s);  // 10:00
  const bool skipped = logs.waitFor(kSkipped);
  auto took = SteadyClock::now() - ticked;
  if (!skipped) stopped.resume();  // so that the check in progress ends
  sched->Stop();
  ASSERT_TRUE(skipped) << "the check waited on the stalled session";
  EXPECT_LT(took, 5s + kSlack);
  auto lines = logs.with(kSkipped);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].value("dst", ""), dialFailure(remote, "context deadline exceeded"))
      << lines[0].dump();
  EXPECT_EQ(sftp->cachedSessions(), 0u) << "the stopped session leaves the cache";
}

}  // namespace
}  // namespace varnel::transfer
