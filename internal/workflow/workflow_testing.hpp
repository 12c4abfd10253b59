/*
 * Lets workflow code run against the test database without a real transfer or real waiting. SetUp
 * stores the pair 'p1' and the workflow 'w1', which the row helpers refer to, so a test adds only
 * its nodes, edges and jobs. The engine and the timing are replaced by functions that the test can
 * steer. The functions from fastTiming hold the fixture's this pointer, so they must not outlive
 * it.
 */
#pragma once

// Fixtures shared by the workflow tests: a migrated database, a scripted engine, a clock.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/timefmt.hpp"
#include "internal/database/queries/fixture_testing.hpp"
#include "internal/workflow/node.hpp"
#include "internal/workflow/transfer_engine.hpp"

namespace varnel::workflow::testing {

using namespace std::chrono_literals;

// 2026-03-01T10:00:00Z
inline const base::SysTime kT0 = base::SysTime{std::chrono::seconds{1772359200}};

// The given function plays the whole job: it can store a job row and return its id, which
// TransferHandler then polls.
class FakeEngine final : public TransferEngine {
 public:
  using RunFn = std::function<base::Result<std::string>(const base::Context&, const std::string&)>;
  explicit FakeEngine(RunFn run) : run_(std::move(run)) {}
  bool IsRunning(const std::string&) override { return false; }
  base::Result<std::string> RunJob(const base::Context& ctx, const std::string& pairID) override {
    return run_(ctx, pairID);
  }

 private:
  RunFn run_;
};

// Counters for job(); those a test does not set stay zero.
struct JobCounts {
  std::int64_t total = 0, done = 0, failed = 0, skipped = 0, bytesTotal = 0, bytesDone = 0;
};

class WorkflowTest : public database::queries::testing::QueriesTest {
 protected:
  void SetUp() override {
    // The base set-up goes first, since the inserts below need its database.
    QueriesTest::SetUp();
    sql("INSERT INTO transfer_pairs (id, name, src_protocol, src_path, dst_protocol, dst_path) "
        "VALUES ('p1', 'pair one', 'local', '/a', 'local', '/b')");
    sql("INSERT INTO workflows (id, name) VALUES ('w1', 'flow')");
  }

  // The id doubles as the label.
  void node(const std::string& id, const std::string& type, const std::string& config = "{}") {
    sql("INSERT INTO workflow_nodes (id, workflow_id, type, label, config) VALUES (?, 'w1', ?, ?, "
        "?)",
        {id, type, id, config});
  }
  // The row id is built from the ends and the port, such as "a->b:default", and sort_order counts
  // up from 1 in the order of the calls.
  void edge(const std::string& from, const std::string& to, const std::string& port = "default") {
    sql("INSERT INTO workflow_edges (id, workflow_id, from_node_id, to_node_id, source_port, "
        "sort_order) VALUES (?, 'w1', ?, ?, ?, ?)",
        {from + "->" + to + ":" + port, from, to, port, ++edges_});
  }
  // Stores the row directly, in any state, so a final state can be shown without an engine.
  void job(const std::string& id, const std::string& state, const JobCounts& c = {}) {
    sql("INSERT INTO jobs (id, pair_id, state, total_files, done_files, failed_files, "
        "skipped_files, total_bytes, done_bytes) VALUES (?, 'p1', ?, ?, ?, ?, ?, ?, ?)",
        {id, state, c.total, c.done, c.failed, c.skipped, c.bytesTotal, c.bytesDone});
  }
  // Gives the first column as text. A failed query marks the test as failed but does not stop it.
  std::string text(std::string_view query, const database::Args& args = {}) {
    std::string out;
    auto st = db_->queryOne(ctx, query, args, [&](const database::Row& row) {
      out = row.getText(0);
      return base::Status{};
    });
    EXPECT_TRUE(st) << st.error().message();
    return out;
  }

  // A clock that moves 5 seconds at each reading, and waits that return at once.
  Timing fastTiming() {
    // The first reading is kT0 and the second 10:00:05, so a transfer timed by two readings lasts
    // 5 seconds.
    return {[this] { return kT0 + 5s * readings_++; },
            [this](const base::Context& c, base::Clock::duration d) -> base::Status {
              slept_.push_back(d);
              // Gets the number of waits so far, 1 at the first. It runs before the context is
              // checked, so a cancellation made in it ends this same wait.
              if (onSleep_) onSleep_(slept_.size());
              if (c.done()) return c.err();
              return {};
            }};
  }

  int readings_ = 0;
  std::vector<base::Clock::duration> slept_;
  std::function<void(std::size_t)> onSleep_;

 private:
  std::int64_t edges_ = 0;
};

}  // namespace varnel::workflow::testing
