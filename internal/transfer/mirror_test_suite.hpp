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
#include <memory>
#include <string>
#include <vector>

#include "internal/base/random.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/database/db_testing.hpp"
#include "internal/protocol/contract_test_suite.hpp"
#include "internal/protocol/local.hpp"
#include "internal/transfer/engine.hpp"

namespace varnel::transfer::testing {

// The engine over a fresh database, the handler under test and the local handler.
class MirrorJob {
 public:
  struct Outcome {
    std::string state, code, message;
    std::vector<std::string> left;  // the destination's files afterwards, sorted
  };

  explicit MirrorJob(std::shared_ptr<protocol::Handler> handler) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "varnel-mirror-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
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
    engine_->SetNotifier([](const email::JobResult&) {});
  }
  ~MirrorJob() {
    engine_.reset();
    (void)db_->close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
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
    auto pair = addPair(addConnection(src), src.Path, addConnection(local), local.Path);
    auto id = engine_->RunJob(base::Context::background(), pair);
    EXPECT_TRUE(id) << id.error().message();
    Outcome out = id ? outcome(*id) : Outcome{};
    for (const auto& e : std::filesystem::recursive_directory_iterator(dst))
      if (e.is_regular_file())
        out.left.push_back(std::filesystem::relative(e.path(), dst).generic_string());
    std::sort(out.left.begin(), out.left.end());
    return out;
  }

  // For tests that drive the engine themselves.
  const std::shared_ptr<Engine>& engine() const { return engine_; }
  const std::shared_ptr<database::Db>& db() const { return db_; }
  config::TransferConfig& config() { return cfg_; }
  const std::filesystem::path& dir() const { return dir_; }

  // The job's state, code and message (no files listed).
  Outcome outcome(const std::string& jobID) const {
    Outcome out;
    auto st = db_->queryOne(
        base::Context::background(),
        "SELECT state, COALESCE(error_code, ''), COALESCE(error_message, '') FROM jobs "
        "WHERE id = ?",
        {jobID}, [&](const database::Row& r) {
          out.state = r.getText(0);
          out.code = r.getText(1);
          out.message = r.getText(2);
          return base::Status{};
        });
    EXPECT_TRUE(st) << st.error().message();
    return out;
  }

  std::string addConnection(const protocol::Endpoint& ep) {
    database::queries::CreateConnectionParams p;
    p.ID = base::newUUID();
    p.Name = ep.Protocol + " " + p.ID;
    p.Protocol = ep.Protocol;
    p.Host = ep.Host;
    p.Port = ep.Port;
    p.BasePath = ep.Path;
    p.Username = ep.User;
    p.Password = ep.Pass.empty() ? "" : *crypto::Encrypt(ep.Pass, key_);
    p.Domain = ep.Domain;
    p.AuthMethod = ep.AuthMethod;
    p.Enabled = 1;
    auto conn = database::queries::Queries(db_).CreateConnection(base::Context::background(), p);
    EXPECT_TRUE(conn) << conn.error().message();
    return conn ? conn->ID : "";
  }

  std::string addPair(const std::string& src, const std::string& srcPath, const std::string& dst,
                      const std::string& dstPath, const std::string& mode = "sync_mirror") {
    database::queries::CreateTransferPairParams p;
    p.ID = base::newUUID();
    p.Name = "Mirror";
    p.SrcConnectionID = src;
    p.SrcPath = srcPath;
    p.DstConnectionID = dst;
    p.DstPath = dstPath;
    p.SrcProtocol = p.DstProtocol = "local";  // informational; the connections decide
    p.Mode = mode;
    p.Enabled = 1;
    auto pair = database::queries::Queries(db_).CreateTransferPair(base::Context::background(), p);
    EXPECT_TRUE(pair) << pair.error().message();
    return pair ? pair->ID : "";
  }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<database::Db> db_;
  std::string key_;
  config::TransferConfig cfg_;
  std::shared_ptr<Engine> engine_;
  int runs_ = 0;
};

class MirrorFromPeer : public ::testing::TestWithParam<protocol::contract::ContractTarget> {};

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
