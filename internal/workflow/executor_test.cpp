/*
 * Runs whole workflows through the executor and checks what they leave behind: the returned
 * result, the run and step rows, and the log lines. A test builds a graph with node and edge, runs
 * it as workflow w1 and reads the rows back. Transfer nodes reach a fake engine that forwards to
 * runJob_, so a test decides what its job does. CancelTest runs the workflow on a second thread
 * and uses a Latch to cancel only once a node is executing.
 */
#include "internal/workflow/executor.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/database/db_testing.hpp"
#include "internal/testing/log_capture.hpp"
#include "internal/workflow/run_store.hpp"
#include "internal/workflow/workflow_testing.hpp"

namespace varnel::workflow {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// Set once from another thread, waited on by the test.
class Latch {
 public:
  void set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mu_);
    // Gives false after 10 seconds instead of blocking for good; the predicate covers both a set()
    // that came before the wait and spurious wakeups.
    return cv_.wait_for(lock, 10s, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

class ExecutorTest : public testing::WorkflowTest {
 protected:
  void SetUp() override {
    WorkflowTest::SetUp();
    // The lambda reads runJob_ at each call, so a test can assign it after SetUp.
    engine_ = std::make_shared<testing::FakeEngine>(
        [this](const base::Context& c, const std::string& pair) { return runJob_(c, pair); });
  }
  std::shared_ptr<Executor> executor(Timing timing) {
    return NewExecutor(db_, NewRegistry({db_, engine_, std::move(timing)}));
  }
  scheduler::WorkflowRunResult run(const std::string& trigger = "manual") {
    return executor(fastTiming())->RunWorkflow(ctx, "w1", trigger);
  }
  // Node labels of the run's steps in the order they were written.
  std::vector<std::string> steps(const std::string& runID) {
    std::vector<std::string> labels;
    auto st =
        db_->query(ctx, "SELECT node_label FROM workflow_run_nodes WHERE run_id = ? ORDER BY rowid",
                   {runID}, [&](const database::Row& row) {
                     labels.push_back(row.getText(0));
                     return base::Status{};
                   });
    EXPECT_TRUE(st);
    return labels;
  }
  // column is pasted into the SQL, so a test can also pass an expression such as state || ' ' ||
  // error_message; the ids are bound as parameters.
  std::string step(const std::string& runID, const std::string& node, const std::string& column) {
    return text("SELECT " + column + " FROM workflow_run_nodes WHERE run_id = ? AND node_id = ?",
                {runID, node});
  }
  std::string runColumn(const std::string& runID, const std::string& column) {
    return text("SELECT " + column + " FROM workflow_runs WHERE id = ?", {runID});
  }
  std::int64_t runRows() {
    return database::testing::count(*db_, "SELECT COUNT(*) FROM workflow_runs");
  }

  varnel::testing::LogCapture logs_;
  std::shared_ptr<testing::FakeEngine> engine_;
  // By default a job fails to start; a test with a transfer node assigns its own function.
  testing::FakeEngine::RunFn runJob_ = [](const base::Context&, const std::string&) {
    return base::Result<std::string>(base::fail("no job expected"));
  };
};

// After A the queue holds B and C; B adds D, C adds D again, and the second D is skipped because
// its id is already in the set of nodes that ran.
TEST_F(ExecutorTest, DiamondRunsEachNodeOnceBreadthFirst) {
  for (const auto* id : {"A", "B", "C", "D"})
    node(id, "log", R"({"message":"at )" + std::string(id) + "\"}");
  edge("A", "B");
  edge("A", "C");
  edge("B", "D");
  edge("C", "D");
  auto r = run();
  ASSERT_TRUE(r.Err) << r.Err.error().message();
  EXPECT_THAT(steps(r.RunID), ElementsAre("A", "B", "C", "D"));
  EXPECT_EQ(runColumn(r.RunID, "state"), "COMPLETED");
  // The four nodes set the same variable, so the value left is that of D, the last to run.
  EXPECT_EQ(runColumn(r.RunID, "variables"), R"({"log.message":"at D"})");
  EXPECT_NE(runColumn(r.RunID, "finished_at"), "");

  auto started = logs_.with("workflow started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["run_id"], r.RunID);
  EXPECT_EQ(started[0]["workflow_id"], "w1");
  auto executing = logs_.with("executing node");
  ASSERT_EQ(executing.size(), 4u);
  EXPECT_EQ(executing[3]["node"], "D");
  EXPECT_EQ(executing[3]["type"], "log");
  auto completed = logs_.with("workflow completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0]["nodes_executed"], 4);
}

// A queues D and then B, in edge order, so D runs before B has set log.message. B queues D again,
// but that copy is dropped, so D never sees B's message.
TEST_F(ExecutorTest, JoinNodeRunsWhenFirstReachedWithTheVariablesKnownThen) {
  node("A", "trigger");
  node("B", "log", R"({"message":"b"})");
  node("D", "log", R"({"message":"d"})");
  edge("A", "D");
  edge("A", "B");
  edge("B", "D");
  auto r = run();
  ASSERT_TRUE(r.Err);
  EXPECT_THAT(steps(r.RunID), ElementsAre("A", "D", "B"));
  EXPECT_THAT(step(r.RunID, "D", "variables_in"), Not(HasSubstr("log.message")));
  EXPECT_THAT(step(r.RunID, "D", "variables_in"), HasSubstr(R"("trigger.type":"manual")"));
}

// E serves as the entry node, since A and B each have an incoming edge. B queues A a second time,
// the walk skips it and the queue runs empty, so the run completes.
TEST_F(ExecutorTest, LoopBackEndsAfterEachNodeRanOnce) {
  node("E", "trigger");
  node("A", "log", R"({"message":"a"})");
  node("B", "log", R"({"message":"b"})");
  edge("E", "A");
  edge("A", "B");
  edge("B", "A");
  auto r = run();
  ASSERT_TRUE(r.Err);
  EXPECT_THAT(steps(r.RunID), ElementsAre("E", "A", "B"));
  EXPECT_EQ(runColumn(r.RunID, "state"), "COMPLETED");
}

TEST_F(ExecutorTest, GraphsThatCannotStartRecordNothing) {
  auto empty = run();
  ASSERT_FALSE(empty.Err);
  EXPECT_EQ(empty.Err.error().message(), "workflow has no nodes");
  EXPECT_EQ(empty.RunID, "");

  node("A", "log", R"({"message":"a"})");
  node("B", "log", R"({"message":"b"})");
  edge("A", "B");
  edge("B", "A");
  // With both edges in place each node is a target, which leaves no root.
  auto cycle = run();
  ASSERT_FALSE(cycle.Err);
  EXPECT_EQ(cycle.Err.error().message(),
            "workflow has no entry node (no node without incoming edges)");
  EXPECT_EQ(cycle.RunID, "");
  EXPECT_EQ(runRows(), 0);
}

TEST_F(ExecutorTest, RecordsRunAndStepsWithVariablesInStoredForm) {
  node("T", "trigger");
  node("L", "log", R"({"message":"<b>{{trigger.type}}</b> & more"})");
  edge("T", "L");
  // The argument goes to the trigger_type column; the variable trigger.type comes from the trigger
  // node itself and stays manual.
  auto r = run("schedule");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(runColumn(r.RunID, "trigger_type"), "schedule");
  EXPECT_EQ(runColumn(r.RunID, "error_message"), "");
  const std::string triggerVars =
      R"("trigger.time":"2026-03-01T10:00:00Z","trigger.type":"manual")";
  EXPECT_EQ(
      runColumn(r.RunID, "variables"),
      R"({"log.message":"\u003cb\u003emanual\u003c/b\u003e \u0026 more",)" + triggerVars + "}");
  EXPECT_EQ(step(r.RunID, "T", "variables_in"), "{}");
  EXPECT_EQ(step(r.RunID, "L", "variables_in"), "{" + triggerVars + "}");
  EXPECT_EQ(step(r.RunID, "T", "state"), "COMPLETED");
  EXPECT_EQ(step(r.RunID, "L", "node_type"), "log");
  EXPECT_NE(step(r.RunID, "L", "finished_at"), "");
}

// The job ends FAILED, so X fails with an output but without a route. The executor falls back to
// the default route, D reads transfer.status as failed, and its "no" edge leads to bad.
TEST_F(ExecutorTest, FailedTransferContinuesAlongItsDefaultEdges) {
  runJob_ = [this](const base::Context&, const std::string&) -> base::Result<std::string> {
    // The job row must exist before the id is returned, since the transfer node reads the job's
    // state from the table by that id.
    job("j1", "FAILED");
    return std::string("j1");
  };
  node("T", "trigger");
  node("X", "transfer", R"({"pair_id":"p1"})");
  node("D", "decide", R"({"field":"transfer.status","op":"==","value":"success"})");
  node("ok", "log", R"({"message":"fine"})");
  node("bad", "log", R"({"message":"job {{transfer.job_id}} {{transfer.status}}"})");
  edge("T", "X");
  edge("X", "D");
  edge("D", "ok", "yes");
  edge("D", "bad", "no");
  auto r = run();
  ASSERT_TRUE(r.Err) << r.Err.error().message();
  EXPECT_THAT(steps(r.RunID), ElementsAre("T", "X", "D", "bad"));
  EXPECT_EQ(step(r.RunID, "X", "state"), "FAILED");
  EXPECT_EQ(step(r.RunID, "X", "error_message"), "transfer j1: FAILED");
  EXPECT_THAT(step(r.RunID, "X", "variables_out"), HasSubstr(R"("transfer.status":"failed")"));
  EXPECT_EQ(runColumn(r.RunID, "state"), "COMPLETED");
  EXPECT_THAT(runColumn(r.RunID, "variables"), HasSubstr(R"("log.message":"job j1 failed")"));
}

// x is never set, so decide routes "no", while the single edge is on "yes". Nothing is queued and
// the run completes rather than failing.
TEST_F(ExecutorTest, DecideRouteWithoutEdgeEndsThatBranch) {
  node("D", "decide", R"({"field":"x","op":"==","value":"y"})");
  node("L", "log", R"({"message":"yes"})");
  edge("D", "L", "yes");
  auto r = run();
  ASSERT_TRUE(r.Err);
  EXPECT_THAT(steps(r.RunID), ElementsAre("D"));
  EXPECT_EQ(runColumn(r.RunID, "state"), "COMPLETED");
}

// email has no handler, so U fails at the lookup and step ends the run. M already waits in the
// queue behind U and is left there; L is never queued.
TEST_F(ExecutorTest, OtherFailingNodeEndsTheRunAndLeavesTheQueue) {
  node("T", "trigger");
  node("U", "email");
  node("L", "log", R"({"message":"after"})");
  node("M", "log", R"({"message":"sibling"})");
  edge("T", "U");
  edge("T", "M");
  edge("U", "L");
  auto r = run();
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Err.error().message(), R"(node "U": unknown node type: email)");
  EXPECT_THAT(steps(r.RunID), ElementsAre("T", "U"));
  EXPECT_EQ(step(r.RunID, "U", "state"), "FAILED");
  EXPECT_EQ(step(r.RunID, "U", "error_message"), "unknown node type: email");
  EXPECT_EQ(runColumn(r.RunID, "state"), "FAILED");
  EXPECT_EQ(runColumn(r.RunID, "error_message"), R"(node "U": unknown node type: email)");
  // The run keeps the variables of its last completed node.
  EXPECT_THAT(runColumn(r.RunID, "variables"), HasSubstr("trigger.type"));
  auto failed = logs_.with("workflow failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "warn");
  EXPECT_EQ(failed[0]["error"], R"(node "U": unknown node type: email)");
}

class CancelTest : public ExecutorTest {
 protected:
  // Runs the workflow on a task, cancels it once `entered` is set, and gives the result.
  scheduler::WorkflowRunResult runAndCancel(Timing timing) {
    auto exec = executor(std::move(timing));
    scheduler::WorkflowRunResult result;
    std::jthread task([&] { result = exec->RunWorkflow(ctx, "w1", "manual"); });
    // Waits before reading ActiveRuns, since the run registers itself only some time after the
    // thread starts.
    EXPECT_TRUE(entered.wait());
    auto active = exec->ActiveRuns();
    EXPECT_EQ(active.size(), 1u);
    for (const auto& id : active)
      exec->CancelRun(id);
    // Joined before result is read, because the task writes it; the run has also left the active
    // map by then.
    task.join();
    EXPECT_THAT(exec->ActiveRuns(), ::testing::IsEmpty());
    exec->CancelRun(result.RunID);  // ended: nothing happens
    exec->CancelRun("unknown");
    return result;
  }
  Latch entered;
};

// The cancel ends the job's wait and X fails with the context error, but since X is a transfer no
// run error is set. The walk then stops on the done context before L, and finish records
// CANCELLED.
TEST_F(CancelTest, DuringTransferCancelsTheJobAndTheRun) {
  runJob_ = [this](const base::Context& c, const std::string&) -> base::Result<std::string> {
    job("j1", "RUNNING");
    entered.set();
    c.waitUntil(base::Clock::now() + 10s);  // the job runs until its context ends
    sql("UPDATE jobs SET state = 'CANCELLED' WHERE id = 'j1'");
    return std::string("j1");
  };
  node("X", "transfer", R"({"pair_id":"p1"})");
  node("L", "log", R"({"message":"after"})");
  edge("X", "L");
  auto r = runAndCancel(fastTiming());
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Err.error().message(), "context canceled");
  EXPECT_THAT(steps(r.RunID), ElementsAre("X"));
  EXPECT_EQ(step(r.RunID, "X", "state"), "FAILED");
  EXPECT_EQ(step(r.RunID, "X", "error_message"), "context canceled");
  EXPECT_EQ(runColumn(r.RunID, "state"), "CANCELLED");
  EXPECT_EQ(runColumn(r.RunID, "error_message"), "workflow cancelled");
  EXPECT_NE(runColumn(r.RunID, "finished_at"), "");
  EXPECT_EQ(logs_.with("node failed").size(), 1u);
  EXPECT_EQ(logs_.with("workflow cancelled").size(), 1u);
}

// A delay is no transfer, so its context error ends the run as a node failure; finish looks at
// that error before the context, hence FAILED and not CANCELLED.
TEST_F(CancelTest, DuringDelayFailsTheNodeAndTheRun) {
  node("W", "delay", R"({"seconds":"3600"})");
  auto timing = fastTiming();
  // Signals from inside the sleep, so that the cancel comes while the node is executing and not
  // before it.
  timing.Sleep = [this](const base::Context& c, base::Clock::duration d) {
    entered.set();
    return base::sleepFor(c, d);
  };
  auto r = runAndCancel(timing);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Err.error().message(), R"(node "W" failed: context canceled)");
  EXPECT_EQ(step(r.RunID, "W", "state"), "FAILED");
  EXPECT_EQ(step(r.RunID, "W", "error_message"), "context canceled");
  EXPECT_EQ(step(r.RunID, "W", "variables_out"), "{}");
  EXPECT_EQ(runColumn(r.RunID, "state"), "FAILED");
  EXPECT_EQ(runColumn(r.RunID, "error_message"), R"(node "W" failed: context canceled)");
}

// Runs a stopped process left unfinished end FAILED at the next start, with the steps that
// had not finished; ended runs and steps keep what they have.
TEST_F(ExecutorTest, InterruptedRunsAndTheirUnfinishedStepsFail) {
  // The state doubles as the run id, so the checks below can look a run up by the state it began
  // with.
  for (const auto* state : {"PENDING", "RUNNING", "COMPLETED", "FAILED", "CANCELLED"})
    sql("INSERT INTO workflow_runs (id, workflow_id, state) VALUES (?, 'w1', ?)", {state, state});
  sql("INSERT INTO workflow_run_nodes (id, run_id, node_id, state, finished_at) VALUES "
      "('done', 'RUNNING', 'A', 'COMPLETED', '2020-01-01 00:00:00'), "
      "('busy', 'RUNNING', 'B', 'RUNNING', NULL), "
      "('old', 'CANCELLED', 'B', 'RUNNING', NULL)");
  const std::string message = "Interrupted: the server stopped while the job ran";
  // Two runs, PENDING and RUNNING, had not ended. The -1 stands for a failed call, so an error
  // cannot pass for a count.
  EXPECT_EQ(FailInterruptedRuns(*db_, ctx, message).value_or(-1), 2);
  for (const auto* id : {"PENDING", "RUNNING"}) {
    EXPECT_EQ(runColumn(id, "state"), "FAILED") << id;
    EXPECT_EQ(runColumn(id, "error_message"), message) << id;
    // 19 is the length of a time such as 2020-01-01 00:00:00.
    EXPECT_EQ(runColumn(id, "finished_at").size(), 19u) << id;
  }
  for (const auto* id : {"COMPLETED", "FAILED", "CANCELLED"})
    EXPECT_EQ(runColumn(id, "state"), id);
  EXPECT_EQ(step("RUNNING", "B", "state || ' ' || error_message"), "FAILED " + message);
  EXPECT_EQ(step("RUNNING", "B", "finished_at").size(), 19u);
  EXPECT_EQ(step("RUNNING", "A", "state || ' ' || finished_at"), "COMPLETED 2020-01-01 00:00:00");
  // This unfinished step belongs to a run that had already ended, so it is left as it was.
  EXPECT_EQ(step("CANCELLED", "B", "state"), "RUNNING");
  EXPECT_EQ(FailInterruptedRuns(*db_, ctx, message).value_or(-1), 0);
}

}  // namespace
}  // namespace varnel::workflow
