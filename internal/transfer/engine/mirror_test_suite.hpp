#pragma once

// A sync_mirror job from a real server into a local folder, through the whole engine: what a
// remote source that is missing or half readable does to the destination. Include it in one
// source file of a peer test executable (which links varnel_engine) and instantiate it with the
// protocol's contract target:
//   INSTANTIATE_TEST_SUITE_P(Ftp, MirrorFromPeer, ::testing::Values(target), testName);

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/random.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/database/db_testing.hpp"
#include "internal/protocol/contract_testing.hpp"
#include "internal/protocol/local.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/transfer/connection_testing.hpp"
#include "internal/transfer/engine/engine.hpp"

namespace varnel::transfer::testing {

// The engine over a fresh database, the handler under test and the local handler.
class MirrorJob {
 public:
  struct Outcome {
    std::string state, code, message;
    std::vector<std::string> left;               // the destination's files afterwards, sorted
    std::map<std::string, std::string> skipped;  // the job's skipped files and their reasons
  };
  struct FileRow {
    std::string path, state, message;
  };

  explicit MirrorJob(std::shared_ptr<protocol::Handler> handler) {
    auto db = database::Open(dir_ / "varnel.db");
    EXPECT_TRUE(db && database::Migrate(*db));
    db_ = *db;
    key_ = *crypto::GenerateKey();
    auto registry = std::make_shared<protocol::Registry>();
    registry->Register(std::move(handler));
    registry->Register(protocol::NewLocal());
    cfg_.MaxParallelStreams = 2;
    engine_ = NewEngine(db_, database::queries::Queries(db_), registry,
                        std::make_shared<events::Bus>(), &cfg_, key_);
    engine_->SetNotifier([](const email::JobSummary&) {});
  }
  ~MirrorJob() {
    engine_.reset();
    (void)db_->close();
  }

  // A pair from src to dst in the mode, over connections of their own.
  std::string makePair(const protocol::Endpoint& src, const protocol::Endpoint& dst,
                       const std::string& mode) {
    return addPair(addConnection(src), src.Path, addConnection(dst), dst.Path, mode);
  }

  // Runs the pair as a new job and gives its id once it has ended.
  std::string runPair(const std::string& pairID) {
    auto id = engine_->RunJob(base::Context::background(), pairID);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : "";
  }

  std::string jobState(const std::string& jobID) {
    std::string state;
    auto st = db_->queryOne(base::Context::background(), "SELECT state FROM jobs WHERE id = ?",
                            {jobID}, [&](const database::Row& r) {
                              state = r.getText(0);
                              return base::Status{};
                            });
    EXPECT_TRUE(st) << st.error().message();
    return state;
  }

  // The job's file rows, by path.
  std::vector<FileRow> fileRows(const std::string& jobID) {
    std::vector<FileRow> rows;
    auto st = db_->query(base::Context::background(),
                         "SELECT src_path, state, COALESCE(error_message, '') FROM job_files "
                         "WHERE job_id = ? ORDER BY src_path",
                         {jobID}, [&](const database::Row& r) {
                           rows.push_back({r.getText(0), r.getText(1), r.getText(2)});
                           return base::Status{};
                         });
    EXPECT_TRUE(st) << st.error().message();
    return rows;
  }

  // Mirrors src into a new local folder that holds `dest` (relative paths) before the job.
  Outcome run(const protocol::Endpoint& src, const std::vector<std::string>& dest) {
    auto dst = dir_ / ("dst-" + std::to_string(++runs_));
    for (const auto& rel : dest) {
      std::filesystem::create_directories((dst / rel).parent_path());
      std::ofstream(dst / rel) << "kept " << rel;
    }
    std::filesystem::create_directories(dst);
    protocol::Endpoint local;
    local.Protocol = "local";
    local.Path = dst.string();
    Outcome out = run(src, local, "sync_mirror");
    for (const auto& e : std::filesystem::recursive_directory_iterator(dst))
      if (e.is_regular_file())
        out.left.push_back(std::filesystem::relative(e.path(), dst).generic_string());
    std::sort(out.left.begin(), out.left.end());
    return out;
  }

  // One job of the mode from src to dst, each through its registered handler.
  Outcome run(const protocol::Endpoint& src, const protocol::Endpoint& dst,
              const std::string& mode) {
    auto pair = addPair(addConnection(src), src.Path, addConnection(dst), dst.Path, mode);
    auto id = engine_->RunJob(base::Context::background(), pair);
    EXPECT_TRUE(id) << id.error().message();
    return id ? outcome(*id) : Outcome{};
  }

  // For tests that drive the engine themselves.
  const std::shared_ptr<Engine>& engine() const { return engine_; }
  const std::shared_ptr<database::Db>& db() const { return db_; }
  config::TransferConfig& config() { return cfg_; }
  const std::filesystem::path& dir() const { return dir_; }

  // The job's state, code and message, and its skipped files with their reasons.
  Outcome outcome(const std::string& jobID) const {
    Outcome out;
    auto ctx = base::Context::background();
    auto st = db_->queryOne(
        ctx,
        "SELECT state, COALESCE(error_code, ''), COALESCE(error_message, '') FROM jobs "
        "WHERE id = ?",
        {jobID}, [&](const database::Row& r) {
          out.state = r.getText(0);
          out.code = r.getText(1);
          out.message = r.getText(2);
          return base::Status{};
        });
    EXPECT_TRUE(st) << st.error().message();
    st = db_->query(ctx,
                    "SELECT src_path, COALESCE(error_message, '') FROM job_files "
                    "WHERE job_id = ? AND state = 'SKIPPED'",
                    {jobID}, [&](const database::Row& r) {
                      out.skipped[r.getText(0)] = r.getText(1);
                      return base::Status{};
                    });
    EXPECT_TRUE(st) << st.error().message();
    return out;
  }

  std::string addConnection(const protocol::Endpoint& ep) {
    return storeConnection(database::queries::Queries(db_), ep, key_);
  }

  std::string addPair(const std::string& src, const std::string& srcPath, const std::string& dst,
                      const std::string& dstPath, const std::string& mode = "sync_mirror") {
    return storePair(database::queries::Queries(db_), "Mirror", src, srcPath, dst, dstPath, mode);
  }

 private:
  varnel::testing::TempDir tmp_{"varnel-mirror"};
  std::filesystem::path dir_ = tmp_.path();
  std::shared_ptr<database::Db> db_;
  std::string key_;
  config::TransferConfig cfg_;
  std::shared_ptr<Engine> engine_;
  int runs_ = 0;
};

class MirrorFromPeer : public ::testing::TestWithParam<protocol::testing::ContractTarget> {};

// A mistyped source sub-path must fail the job, never read as an empty source that the mirror
// then copies by deleting every destination file.
TEST_P(MirrorFromPeer, AMissingSourceSubPathFailsTheJobAndDeletesNothing) {
  MirrorJob job(GetParam().handler());
  protocol::Endpoint src = GetParam().fresh();
  src.Path += "/no-such-folder";
  const std::vector<std::string> dest{"a.txt", "b.txt", "sub/c.txt", "sub/d.txt"};
  auto out = job.run(src, dest);
  EXPECT_EQ(out.state, "FAILED") << out.code << " " << out.message;
  EXPECT_EQ(out.left, dest);
}

}  // namespace varnel::transfer::testing
