#pragma once

// Whole jobs through the engine over a fresh database and real handlers (real servers, or
// stand-ins a test runs), and the rows they leave. Header only: include it in a test source
// of an executable that links varnel_engine.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/random.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/database/db_testing.hpp"
#include "internal/protocol/forwarding_testing.hpp"
#include "internal/protocol/local.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/transfer/connection_testing.hpp"
#include "internal/transfer/engine/engine.hpp"
#include "internal/transfer/scanner.hpp"

namespace varnel::transfer::testing {

struct JobRow {
  std::string state, errorCode, errorMessage;
  std::int64_t totalFiles = 0, doneFiles = 0, totalBytes = 0, doneBytes = 0, skippedFiles = 0,
               failedFiles = 0;
  std::string resumedFrom;
};

struct FileRow {
  std::string srcPath, state, errorMessage;
  std::int64_t size = 0, resumeOffset = 0;
};

inline JobRow readJob(database::Conn& db, const std::string& id) {
  JobRow row;
  auto st = db.queryOne(base::Context::background(),
                        "SELECT state, COALESCE(error_code, ''), COALESCE(error_message, ''), "
                        "total_files, done_files, total_bytes, done_bytes, skipped_files, "
                        "failed_files, resumed_from_job_id FROM jobs WHERE id = ?",
                        {id}, [&](const database::Row& r) {
                          row = JobRow{r.getText(0), r.getText(1), r.getText(2), r.getInt(3),
                                       r.getInt(4),  r.getInt(5),  r.getInt(6),  r.getInt(7),
                                       r.getInt(8),  r.getText(9)};
                          return base::Status{};
                        });
  EXPECT_TRUE(st) << st.error().message();
  return row;
}

// The job's file rows by path.
inline std::vector<FileRow> readFiles(database::Conn& db, const std::string& jobID) {
  std::vector<FileRow> out;
  auto st = db.query(
      base::Context::background(),
      "SELECT src_path, state, COALESCE(error_message, ''), size_bytes, "
      "resume_offset FROM job_files WHERE job_id = ? ORDER BY src_path",
      {jobID}, [&](const database::Row& r) {
        out.push_back(FileRow{r.getText(0), r.getText(1), r.getText(2), r.getInt(3), r.getInt(4)});
        return base::Status{};
      });
  EXPECT_TRUE(st) << st.error().message();
  return out;
}

// The source scan of a job that copies the tree at ep into a local folder, overwriting (so the
// destination is not listed).
inline base::Result<ScanResult> scanForCopy(protocol::Handler& h, const protocol::Endpoint& ep) {
  protocol::Endpoint dst;
  dst.Protocol = "local";
  dst.Path = std::filesystem::temp_directory_path().string();
  return scanSource(base::Context::background(), h, *protocol::NewLocal(), "copy_overwrite",
                    std::nullopt, ep, dst);
}

// Waits up to a minute for cond, checking every 10 ms.
template <typename Cond>
bool eventually(Cond cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The engine over its own database with the given handlers (one per protocol name).
class PeerJob {
 public:
  explicit PeerJob(const std::vector<std::shared_ptr<protocol::Handler>>& handlers) {
    auto db = database::Open(dir_ / "varnel.db");
    EXPECT_TRUE(db && database::Migrate(*db));
    db_ = *db;
    key_ = *crypto::GenerateKey();
    auto registry = std::make_shared<protocol::Registry>();
    for (const auto& h : handlers)
      registry->Register(h);
    cfg.MaxParallelStreams = 2;
    engine_ = NewEngine(db_, database::queries::Queries(db_), registry,
                        std::make_shared<events::Bus>(), &cfg, key_);
    engine_->SetNotifier([](const email::JobSummary&) {});
  }
  PeerJob(const PeerJob&) = delete;
  PeerJob& operator=(const PeerJob&) = delete;
  ~PeerJob() {
    if (runner_.joinable()) runner_.join();
    engine_.reset();
    (void)db_->close();
  }

  Engine& engine() { return *engine_; }
  database::Db& db() { return *db_; }
  // A folder of this test's own, removed with it.
  std::filesystem::path dir() const { return dir_; }

  // A stored connection to the endpoint's server, its password sealed.
  std::string connection(const protocol::Endpoint& ep) {
    return storeConnection(database::queries::Queries(db_), ep, key_);
  }

  // A pair from the source endpoint's base to the destination endpoint's base.
  std::string pair(const protocol::Endpoint& src, const protocol::Endpoint& dst,
                   const std::string& mode) {
    return storePair(database::queries::Queries(db_), "Pair " + mode, connection(src), src.Path,
                     connection(dst), dst.Path, mode);
  }

  std::string run(const std::string& pairID) {
    auto id = engine_->RunJob(base::Context::background(), pairID);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : "";
  }
  // Runs the job on a task of its own; answers its id once the row exists. join() waits.
  std::string runAsync(const std::string& pairID) {
    std::promise<std::string> made;
    auto id = made.get_future();
    runner_ = std::jthread([this, pairID, made = std::move(made)]() mutable {
      (void)engine_->RunJob(
          base::Context::background(), pairID,
          [&](const base::Result<std::string>& r) { made.set_value(r.value_or("")); });
    });
    return id.get();
  }
  void join() { runner_.join(); }
  std::string resume(const std::string& jobID) {
    auto id = engine_->ResumeJob(base::Context::background(), jobID);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : "";
  }

  JobRow job(const std::string& id) { return readJob(*db_, id); }
  std::vector<FileRow> files(const std::string& jobID) { return readFiles(*db_, jobID); }

  config::TransferConfig cfg;

 private:
  varnel::testing::TempDir tmp_{"varnel-job"};
  std::filesystem::path dir_ = tmp_.path();
  std::shared_ptr<database::Db> db_;
  std::string key_;
  std::shared_ptr<Engine> engine_;
  std::jthread runner_;
};

// Forwards to another handler under another protocol name, first running beforeWrite at the
// start of each write (a test's moment to change the source while its copy is under way). It
// measures files as the handler does (which must be a FileSizer), as every real destination
// can.
class HookedHandler : public protocol::testing::ForwardingHandler, public protocol::FileSizer {
 public:
  HookedHandler(std::string name, std::shared_ptr<protocol::Handler> inner,
                std::function<void(const std::string& path)> beforeWrite)
      : ForwardingHandler(std::move(inner)),
        name_(std::move(name)),
        beforeWrite_(std::move(beforeWrite)) {}
  std::string Name() const override { return name_; }
  base::Status WriteFile(const base::Context& ctx, const protocol::Endpoint& ep,
                         const std::string& path, base::Reader& src, std::int64_t size) override {
    beforeWrite_(path);
    return inner().WriteFile(ctx, ep, path, src, size);
  }
  base::Result<std::int64_t> FileSize(const base::Context& ctx, const protocol::Endpoint& ep,
                                      const std::string& path) override {
    return dynamic_cast<protocol::FileSizer&>(inner()).FileSize(ctx, ep, path);
  }

 private:
  std::string name_;
  std::function<void(const std::string& path)> beforeWrite_;
};

// Reads another reader, stopping once `after` bytes were taken to run `pause` (once): whatever
// the pause changes at the source is what the rest of the read sees, and an error from it fails
// the read there. It hides the descriptor, so even a local copy reads through it.
class PausingReader : public base::Reader {
 public:
  PausingReader(base::Reader& inner, std::int64_t after, std::function<base::Status()> pause)
      : inner_(inner), after_(after), pause_(std::move(pause)) {}
  base::Result<std::size_t> read(std::span<std::byte> buf) override {
    if (!paused_ && taken_ >= after_) {
      paused_ = true;
      VN_TRY(pause_());
    }
    if (!paused_)
      buf = buf.first(std::min<std::size_t>(buf.size(), static_cast<std::size_t>(after_ - taken_)));
    auto n = inner_.read(buf);
    if (n) taken_ += static_cast<std::int64_t>(*n);
    return n;
  }
  std::optional<base::FileID> localFile() const override { return inner_.localFile(); }

 private:
  base::Reader& inner_;
  std::int64_t after_;
  std::function<base::Status()> pause_;
  std::int64_t taken_ = 0;
  bool paused_ = false;
};

// A HookedHandler whose hook runs in the middle of each write, once `after` bytes of the source
// were read, and may stop the write there with an error; it continues files at an offset as
// its inner handler (which must) does.
class MidCopyHandler : public HookedHandler, public protocol::ResumableWriter {
 public:
  MidCopyHandler(std::string name, std::shared_ptr<protocol::Handler> inner, std::int64_t after,
                 std::function<base::Status(const std::string& path)> midWrite)
      : HookedHandler(std::move(name), std::move(inner), [](const std::string&) {}),
        after_(after),
        midWrite_(std::move(midWrite)) {}
  base::Status WriteFile(const base::Context& ctx, const protocol::Endpoint& ep,
                         const std::string& path, base::Reader& src, std::int64_t size) override {
    PausingReader paused(src, after_, [&] { return midWrite_(path); });
    return inner().WriteFile(ctx, ep, path, paused, size);
  }
  base::Status WriteFileAt(const base::Context& ctx, const protocol::Endpoint& ep,
                           const std::string& path, base::Reader& src, std::int64_t offset,
                           std::int64_t size) override {
    PausingReader paused(src, after_, [&] { return midWrite_(path); });
    return dynamic_cast<protocol::ResumableWriter&>(inner()).WriteFileAt(ctx, ep, path, paused,
                                                                         offset, size);
  }

 private:
  std::int64_t after_;
  std::function<base::Status(const std::string& path)> midWrite_;
};

}  // namespace varnel::transfer::testing
