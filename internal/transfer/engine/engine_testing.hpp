#pragma once

// The engine over a migrated database in a temp folder, two scripted handlers, recorded events,
// log lines and result e-mails.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/crypto/crypto.hpp"
#include "internal/database/db.hpp"
#include "internal/database/db_testing.hpp"
#include "internal/log/log.hpp"
#include "internal/protocol/fake_handler.hpp"
#include "internal/protocol/forwarding_testing.hpp"
#include "internal/transfer/engine/engine.hpp"
#include "internal/transfer/engine/peer_job_testing.hpp"

namespace varnel::transfer::testing {

using protocol::testing::FakeHandler;
using protocol::testing::Latch;
using protocol::testing::Op;

// Holds every call of one kind at its start until released (or the call's context ends, which
// then fails it with the context's error). Wraps a fake, hiding its optional capabilities.
class GatedHandler : public protocol::testing::ForwardingHandler {
 public:
  GatedHandler(std::shared_ptr<FakeHandler> inner, Op gated)
      : ForwardingHandler(std::move(inner)), gated_(gated) {}
  // A held call that waits out its context's end too (a handler that notices a cancel late).
  bool ignoreCancel = false;
  Latch entered;
  Latch release;
  std::atomic<int> arrivals{0};
  // Waits (up to 10 s) until n calls are held at the gate.
  bool waitArrivals(int n) {
    for (int i = 0; i < 1000 && arrivals.load() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return arrivals.load() >= n;
  }
  // How many threads have come to the gate.
  std::size_t callers() {
    std::lock_guard lock(mu_);
    return callers_.size();
  }

  base::Status DeleteFile(const base::Context& ctx, const protocol::Endpoint& ep,
                          const std::string& path) override {
    VN_TRY(gate(ctx, Op::DeleteFile));
    return ForwardingHandler::DeleteFile(ctx, ep, path);
  }
  base::Result<protocol::Listing> ListFiles(const base::Context& ctx,
                                            const protocol::Endpoint& ep) override {
    VN_TRY(gate(ctx, Op::ListFiles));
    return ForwardingHandler::ListFiles(ctx, ep);
  }
  base::Result<protocol::ReaderPtr> ReadFile(const base::Context& ctx, const protocol::Endpoint& ep,
                                             const std::string& path) override {
    VN_TRY(gate(ctx, Op::ReadFile));
    return ForwardingHandler::ReadFile(ctx, ep, path);
  }
  base::Status TestConnection(const base::Context& ctx, const protocol::Endpoint& ep) override {
    VN_TRY(gate(ctx, Op::TestConnection));
    return ForwardingHandler::TestConnection(ctx, ep);
  }

 private:
  base::Status gate(const base::Context& ctx, Op op) {
    if (op != gated_) return {};
    {
      std::lock_guard lock(mu_);
      callers_.insert(std::this_thread::get_id());
    }
    arrivals.fetch_add(1);
    entered.release();
    if (!release.wait(ignoreCancel ? base::Context::background() : ctx)) return ctx.err();
    return {};
  }
  Op gated_;
  std::mutex mu_;
  std::set<std::thread::id> callers_;
};

// Every transfer mode.
inline const char* const kModes[] = {"copy",           "copy_overwrite", "move",
                                     "move_overwrite", "sync_mirror",    "sync_update"};

void writeFile(const std::filesystem::path& p, const std::string& content);
std::string readFile(const std::filesystem::path& p);
// Every entry below root, links not followed: files with their bytes, links with their
// targets, folders.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);

class EngineTest : public database::testing::MigratedDbTest {
 protected:
  EngineTest() : MigratedDbTest("varnel-engine") {}
  void SetUp() override;
  void TearDown() override;

  // Replaces the engine's handlers by name (registry entries are fixed once made).
  void useHandlers(std::shared_ptr<protocol::Handler> src, std::shared_ptr<protocol::Handler> dst);
  void useHandlers(const std::vector<std::shared_ptr<protocol::Handler>>& handlers);
  // A stored connection over the given protocol; its password sealed under the engine's key.
  std::string addConnection(const std::string& protocol, const std::string& basePath = "/",
                            const std::string& sealedPassword = "");
  // A stored connection to the endpoint's server and account, its base the endpoint's path.
  std::string addConnection(const protocol::Endpoint& ep);
  std::string addPair(const std::string& mode = "copy", const std::string& include = "",
                      const std::string& exclude = "");
  std::string addPair(const std::string& srcConn, const std::string& srcPath,
                      const std::string& dstConn, const std::string& dstPath,
                      const std::string& mode, const std::string& include = "",
                      const std::string& exclude = "");

  std::string run(const std::string& pairID);
  // Runs the job on a task of its own (RunJob blocks); join() waits for it.
  void runAsync(const std::string& pairID);
  std::string join();

  JobRow job(const std::string& id);
  std::vector<FileRow> files(const std::string& jobID);
  // Every event published since the last call.
  std::vector<events::Event> drainEvents();
  std::vector<std::string> eventTypes(const std::vector<events::Event>& evs);
  std::vector<email::JobSummary> mails();
  // Log lines (as JSON) whose message is msg.
  std::vector<nlohmann::json> logs(const std::string& msg);
  // The log lines whose message begins with prefix, each with its whole text's length.
  std::vector<std::pair<nlohmann::json, std::size_t>> logsStartingWith(std::string_view prefix);
  // The log lines whose message wanted takes, each with its whole line's length.
  std::vector<std::pair<nlohmann::json, std::size_t>> logsWhere(
      const std::function<bool(const std::string&)>& wanted);
  void sql(std::string_view text, const database::Args& args = {});

  base::Context ctx = base::Context::background();
  std::string key_;
  std::shared_ptr<events::Bus> bus_;
  events::Bus::Subscription sub_;
  config::TransferConfig cfg_;
  std::shared_ptr<protocol::Registry> registry_;
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<FakeHandler> src_;
  std::shared_ptr<FakeHandler> dst_;
  std::string srcConn_, dstConn_;

 private:
  void makeEngine();
  std::mutex mu_;
  std::vector<email::JobSummary> mails_;
  std::vector<std::string> logLines_;
  std::jthread runner_;
  base::Result<std::string> runResult_ = std::string();
};

}  // namespace varnel::transfer::testing
