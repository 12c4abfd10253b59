/*
 * Drives the scheduler minute by minute on a fake clock, with a database behind it and fakes for
 * the engine and the runner, and judges it mostly by its log lines. A test fills the tables, calls
 * start() and moves time, usually with nextMinute(). It then waits for the log line of a launched
 * run, because settle() covers a tick's listings, checks and launches but not the runs themselves.
 * Scheduler threads call the fakes while the test thread steers them by ID, hence the mutex in
 * each fake.
 */
#include "internal/scheduler/scheduler.hpp"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/database/queries/fixture_testing.hpp"
#include "internal/log/log.hpp"
#include "internal/testing/fake_clock.hpp"
#include "internal/testing/log_capture.hpp"

namespace varnel::scheduler {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;
using varnel::testing::FakeClock;
using varnel::testing::LogCapture;

// 2026-03-02 09:59:30 UTC, a Monday.
const base::SysTime kStart = base::SysTime{std::chrono::seconds{1772445570}};

// Connection tests answer from a table; jobs finish at once unless the pair is held.
class FakeEngine final : public JobEngine {
 public:
  // The call is recorded before the wait, so waitRuns sees a held job as soon as it has begun. n
  // is taken then too: the first run is job-1 even if others begin while it is held.
  base::Result<std::string> RunJob(const base::Context& ctx, const std::string& pairID) override {
    std::unique_lock lock(mu_);
    runs_.push_back(pairID);
    auto n = runs_.size();
    cv_.notify_all();
    // Ends on release or on cancellation, whichever comes first; the lock is free meanwhile, so
    // other pairs can run.
    cv_.wait(lock, ctx.stopToken(), [&] { return !held_.contains(pairID); });
    if (ctx.done()) {
      // The pause leaves time for a Stop that didn't wait to return first, with
      // finishedAfterCancel_ still false. A cancelled job then goes on to return its ID like one
      // that ended normally.
      lock.unlock();
      std::this_thread::sleep_for(100ms);  // a job takes a moment to wind down
      finishedAfterCancel_ = true;
    }
    // These two IDs choose a failure by name: a plain error and one of kind Busy, which the
    // scheduler logs differently.
    if (pairID == "gone") return base::fail("load pair: no rows in result set");
    if (pairID == "busy")
      return base::fail("pair name-busy already has a running job", base::ErrorKind::Busy);
    return "job-" + std::to_string(n);
  }
  base::Status CheckConnection(const base::Context& ctx, const std::string& id) override {
    // Called before mu_ is taken, because hooks call fail and heal, which lock it. A failure set
    // by the hook already counts for this same check.
    if (onCheck_) onCheck_(id);
    if (stallChecks_) {
      // Real time, unlike the fake clock of the ticks. The recorded text tells a context that
      // ended from a wait that ran its full 30 s.
      ctx.waitUntil(base::Clock::now() + 30s);
      std::lock_guard lock(mu_);
      stalledCheckEnd_ = ctx.err() ? "ended in time" : ctx.err().error().message();
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    // Holds for every check made in these tests: the scheduler must never test a connection
    // without a deadline.
    EXPECT_TRUE(ctx.deadline().has_value());
    if (auto it = failing_.find(id); it != failing_.end()) return base::fail(it->second);
    return {};
  }

  // Takes effect for runs that begin later as well as for one waiting now, since the wait looks
  // the ID up each time.
  void hold(const std::string& pair) {
    std::lock_guard lock(mu_);
    held_.insert(pair);
  }
  void release(const std::string& pair) {
    std::lock_guard lock(mu_);
    held_.erase(pair);
    cv_.notify_all();
  }
  void fail(const std::string& connection, std::string message) {
    std::lock_guard lock(mu_);
    failing_[connection] = std::move(message);
  }
  void heal(const std::string& connection) {
    std::lock_guard lock(mu_);
    failing_.erase(connection);
  }
  std::vector<std::string> runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }
  // Counts jobs begun, not ended; false after 10 s of real time.
  bool waitRuns(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return runs_.size() >= n; });
  }
  bool finishedAfterCancel() {
    std::lock_guard lock(mu_);
    return finishedAfterCancel_;
  }
  // Runs on the scheduler's check threads and is read without a lock, so the tests set it before
  // start().
  std::function<void(const std::string&)> onCheck_;
  // Checks last until their context ends; how the last one ended.
  std::atomic<bool> stallChecks_{false};
  bool waitChecked() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return !stalledCheckEnd_.empty(); });
  }
  std::string stalledCheckEnd() {
    std::lock_guard lock(mu_);
    return stalledCheckEnd_;
  }

 private:
  std::mutex mu_;
  // The _any variant, because the wait that also watches a stop token exists only there.
  std::condition_variable_any cv_;
  std::vector<std::string> runs_;
  std::set<std::string> held_;
  std::map<std::string, std::string> failing_;
  bool finishedAfterCancel_ = false;
  std::string stalledCheckEnd_;
};

// Runs end at once unless the workflow is held; a held run ends when released or cancelled.
class FakeRunner final : public WorkflowRunner {
 public:
  // Unlike the fake engine, a cancelled run comes back as a failure, with the context's own error.
  // The trigger word is recorded next to the ID, so a test can tell what started the run.
  WorkflowRunResult RunWorkflow(const base::Context& ctx, const std::string& id,
                                const std::string& trigger) override {
    std::unique_lock lock(mu_);
    calls_.push_back(id + "/" + trigger);
    cv_.wait(lock, ctx.stopToken(), [&] { return !held_.contains(id); });
    if (ctx.done()) return {"run-cancelled", ctx.err()};
    if (id == "wf-bad") return {"run-bad", base::fail("node \"x\" failed: boom")};
    return {"run-" + id, {}};
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void hold(const std::string& id) {
    std::lock_guard lock(mu_);
    held_.insert(id);
  }
  void release(const std::string& id) {
    std::lock_guard lock(mu_);
    held_.erase(id);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::string> calls_;
  std::set<std::string> held_;
};

class SchedulerTest : public database::queries::testing::QueriesTest {
 protected:
  // The scheduler matches local time, so the zone is fixed before anything runs; kStart is then
  // 09:59:30 for the schedules too.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    QueriesTest::SetUp();
  }
  void TearDown() override {
    // The scheduler must be stopped before the base fixture is torn down, since its threads use
    // the database. started_ keeps a test that stopped it already from stopping it twice.
    if (sched_ && started_) sched_->Stop();
    QueriesTest::TearDown();
  }

  // Everything else is derived from the ID: pair p is logged as name-p and tests src-p, then
  // dst-p. Both switches are on unless a test turns one off.
  void pair(const std::string& id, const std::string& schedule, int enabled = 1,
            int scheduleOn = 1) {
    sql("INSERT INTO transfer_pairs (id, name, src_protocol, src_path, dst_protocol, dst_path, "
        "src_connection_id, dst_connection_id, schedule, enabled, schedule_enabled) "
        "VALUES (?, ?, 'local', '/a', 'local', '/b', ?, ?, ?, ?, ?)",
        {id, "name-" + id, "src-" + id, "dst-" + id, schedule, enabled, scheduleOn});
  }
  void workflow(const std::string& id, int enabled = 1) {
    sql("INSERT INTO workflows (id, name, enabled) VALUES (?, ?, ?)", {id, "flow-" + id, enabled});
  }
  void trigger(const std::string& wf, const std::string& node, const std::string& config,
               const std::string& type = "trigger") {
    sql("INSERT INTO workflow_nodes (id, workflow_id, type, label, config) VALUES (?, ?, ?, ?, ?)",
        {node, wf, type, node, config});
  }

  // Returns with the loop in its first wait, which the tests that look for the align_delay line
  // right afterwards rely on.
  void start() {
    sched_ = New(db_, engine_, clock_);
    sched_->Start();
    started_ = true;
    ASSERT_TRUE(clock_->waitIdle());
  }
  // Moves to the next whole minute and waits for its tick to finish.
  void nextMinute() {
    // From 09:59:30 this moves 30 s, from a whole minute the full 60 s.
    auto now = clock_->now();
    clock_->advance(std::chrono::floor<std::chrono::minutes>(now) + 1min - now);
    // Must come before settle(): the loop starts a tick before it sleeps again, so once it is idle
    // the tick is counted and settle() can't find an empty count too soon.
    ASSERT_TRUE(clock_->waitIdle());
    settle();
  }
  // Waits until the ticks so far have done their work (their launched runs aside).
  void settle() {
    // Ten real seconds, so a stuck check fails the test rather than hanging it. An ASSERT in a
    // helper leaves only the helper; the test itself goes on.
    auto [ctx, release] = base::withTimeout(base::Context::background(), 10s);
    ASSERT_TRUE(sched_->waitTicks(ctx));
    release();
  }
  void stop() {
    sched_->Stop();
    started_ = false;
  }

  LogCapture logs_;
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(kStart);
  std::shared_ptr<Scheduler> sched_;
  bool started_ = false;
};

// At 10:00 only the first pair is due: the second waits for minute 30, blanks trim to no schedule,
// and the last two each have one of the switches off.
TEST_F(SchedulerTest, WaitsForTheMinuteThenLaunchesOnlyDuePairs) {
  pair("due", " * * * * * ");
  pair("later", "30 * * * *");
  pair("blank", "   ");
  pair("disabled", "* * * * *", 0);
  pair("switched-off", "* * * * *", 1, 0);
  start();
  EXPECT_THAT(logs_.with("Scheduler tick"), IsEmpty());
  auto align = logs_.with("Scheduler waiting for minute boundary");
  ASSERT_EQ(align.size(), 1u);
  // From 09:59:30 to 10:00:00.
  EXPECT_EQ(align[0]["align_delay"], 30.0);

  nextMinute();
  // The job has its own thread outside the tick's count, so nextMinute() alone doesn't prove it
  // ended.
  ASSERT_TRUE(logs_.waitFor("Scheduler: scheduled job completed"));
  auto tick = logs_.with("Scheduler tick");
  ASSERT_EQ(tick.size(), 1u);
  EXPECT_EQ(tick[0]["hour"], 10);
  EXPECT_EQ(tick[0]["minute"], 0);
  EXPECT_THAT(engine_->runs(), ElementsAre("due"));
  auto launch = logs_.with("Scheduler: launching scheduled job");
  ASSERT_EQ(launch.size(), 1u);
  EXPECT_EQ(launch[0]["pair"], "name-due");
  // The spaces stored around the schedule are gone: the trimmed text is matched and logged.
  EXPECT_EQ(launch[0]["schedule"], "* * * * *");
  auto done = logs_.with("Scheduler: scheduled job completed");
  EXPECT_EQ(done[0]["pair"], "name-due");
  EXPECT_EQ(done[0]["job_id"], "job-1");
}

TEST_F(SchedulerTest, SkipsAPairWhilePreviousScheduledJobRuns) {
  pair("p", "* * * * *");
  engine_->hold("p");
  start();
  nextMinute();  // 10:00 launches
  nextMinute();  // 10:01 still running
  nextMinute();  // 10:02 still running
  EXPECT_EQ(logs_.with("Scheduler: skipping — previous job still running").size(), 2u);
  engine_->release("p");
  // The guard is cleared before this line is logged, so once it is seen the next minute is sure to
  // launch.
  ASSERT_TRUE(logs_.waitFor("Scheduler: scheduled job completed"));
  nextMinute();  // 10:03 launches again
  ASSERT_TRUE(logs_.waitFor("Scheduler: scheduled job completed", 2));
  EXPECT_THAT(engine_->runs(), ElementsAre("p", "p"));
  EXPECT_EQ(logs_.with("Scheduler: skipping — previous job still running")[0]["pair"], "name-p");
}

TEST_F(SchedulerTest, UnreachableConnectionLogsAtFirstThreeThenEveryTenthFailure) {
  pair("p", "* * * * *");
  engine_->fail("src-p", "dial tcp: refused");
  engine_->onCheck_ = [&](const std::string& id) {
    // The destination fails too on the second due minute only.
    if (id == "dst-p" && logs_.with("Scheduler tick").size() == 2)
      engine_->fail("dst-p", "auth failed");
    else if (id == "dst-p")
      engine_->heal("dst-p");
  };
  start();
  // Failures 1 to 3 give details, 10 and 20 only a count, and the other sixteen nothing.
  for (int i = 0; i < 21; ++i)
    nextMinute();
  auto detailed = logs_.with("Scheduler: skipping — connection unreachable");
  ASSERT_EQ(detailed.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(detailed[i]["pair"], "name-p");
    EXPECT_EQ(detailed[i]["src"], "dial tcp: refused");
    EXPECT_EQ(detailed[i]["consecutive_failures"], i + 1);
  }
  // Only the side that failed is named; the second minute, with both failing, has both.
  EXPECT_FALSE(detailed[0].contains("dst"));
  EXPECT_EQ(detailed[1]["dst"], "auth failed");
  auto still = logs_.with("Scheduler: still skipping — connection unreachable");
  ASSERT_EQ(still.size(), 2u);
  EXPECT_EQ(still[0]["consecutive_failures"], 10);
  EXPECT_EQ(still[1]["consecutive_failures"], 20);
  EXPECT_FALSE(still[0].contains("src"));
  EXPECT_THAT(engine_->runs(), IsEmpty());

  engine_->heal("src-p");
  nextMinute();
  ASSERT_TRUE(logs_.waitFor("Scheduler: scheduled job completed"));
  auto restored = logs_.with("Scheduler: connection restored");
  ASSERT_EQ(restored.size(), 1u);
  // The quiet failures were counted too: the full 21, not the five that were logged.
  EXPECT_EQ(restored[0]["was_failing_for"], 21);
  EXPECT_THAT(engine_->runs(), ElementsAre("p"));

  nextMinute();  // the counter went back to 0: no second "restored"
  ASSERT_TRUE(logs_.waitFor("Scheduler: scheduled job completed", 2));
  EXPECT_EQ(logs_.with("Scheduler: connection restored").size(), 1u);
}

TEST_F(SchedulerTest, RunJobErrorIsLoggedAndTheGuardCleared) {
  pair("gone", "* * * * *");
  start();
  nextMinute();
  ASSERT_TRUE(logs_.waitFor("Scheduler: failed to launch job"));
  auto failed = logs_.with("Scheduler: failed to launch job");
  EXPECT_EQ(failed[0]["error"], "load pair: no rows in result set");
  EXPECT_EQ(failed[0]["pair"], "name-gone");
  // A second failure shows that the pair was launched again, so an error clears the guard as a
  // success does.
  nextMinute();
  ASSERT_TRUE(logs_.waitFor("Scheduler: failed to launch job", 2));
}

// A job of the pair started another way (a manual run) holds the pair: the engine refuses the
// launch, and the scheduler skips the pair as it skips its own running launch, without an error.
TEST_F(SchedulerTest, APairBusyWithAJobStartedElsewhereIsSkipped) {
  pair("busy", "* * * * *");
  start();
  // The message comes from the launch the engine refused, not from the scheduler's own guard,
  // which was free at this minute.
  nextMinute();
  ASSERT_TRUE(logs_.waitFor("Scheduler: skipping — previous job still running"));
  EXPECT_EQ(logs_.with("Scheduler: skipping — previous job still running")[0]["pair"], "name-busy");
  nextMinute();  // the guard was cleared: launched, and refused, again
  ASSERT_TRUE(logs_.waitFor("Scheduler: skipping — previous job still running", 2));
  EXPECT_THAT(logs_.with("Scheduler: failed to launch job"), IsEmpty());
}

TEST_F(SchedulerTest, StopDuringTheFirstWaitEndsAtOnce) {
  start();
  auto before = std::chrono::steady_clock::now();
  stop();
  // The fake clock stands still, so only the stop signal can end the wait. The limit is generous
  // to allow for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_THAT(logs_.with("Scheduler tick"), IsEmpty());
  auto messages = logs_.messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages.back(), "Scheduler stopped");
  // Order is left open because Start logs on the test's thread and the loop on its own; only the
  // last line is fixed.
  EXPECT_THAT(messages,
              UnorderedElementsAre("Scheduler started", "Scheduler waiting for minute boundary",
                                   "Scheduler stopped"));
}

TEST_F(SchedulerTest, StopInTheMiddleOfATickIsNoError) {
  pair("p", "* * * * *");
  workflow("w");
  trigger("w", "t", R"({"mode":"schedule","schedule":"* * * * *"})");
  std::jthread stopper;
  engine_->stallChecks_ = true;
  // The hook runs inside a check that Stop waits for, so calling stop() here would never return;
  // another thread does it. Source and destination both reach the hook, and only the first may
  // start that thread.
  engine_->onCheck_ = [&](const std::string&) {
    if (!stopper.joinable()) stopper = std::jthread([this] { stop(); });
  };
  start();
  sched_->SetWorkflowRunner(std::make_shared<FakeRunner>());
  auto now = clock_->now();
  // nextMinute() doesn't fit here, because the stop may end the loop before it sleeps again.
  clock_->advance(std::chrono::floor<std::chrono::minutes>(now) + 1min - now);
  ASSERT_TRUE(engine_->waitChecked());
  stopper.join();
  // Had the check's own time limit ended it, the text would differ and the test would prove
  // nothing about Stop.
  ASSERT_EQ(engine_->stalledCheckEnd(), "context canceled") << "the stop came during the tick";
  // Whatever the stop cut short, a listing or a workflow run, must be logged below the error
  // level.
  EXPECT_THAT(logs_.messages("error"), IsEmpty());
  EXPECT_EQ(logs_.messages().back(), "Scheduler stopped");
}

TEST_F(SchedulerTest, StopCancelsLaunchedRunsAndWaitsForThem) {
  pair("p", "* * * * *");
  engine_->hold("p");  // the job runs until cancelled
  workflow("w");
  trigger("w", "t", R"({"mode":"schedule","schedule":"* * * * *"})");
  auto runner = std::make_shared<FakeRunner>();
  runner->hold("w");
  start();
  sched_->SetWorkflowRunner(runner);
  nextMinute();
  // The launch is over when the minute has settled, but the job's thread may not have reached the
  // engine yet; without this wait the stop could come before the job runs.
  ASSERT_TRUE(engine_->waitRuns(1));
  stop();
  // Set only after the fake's 100 ms of winding down, so Stop did wait for the job.
  EXPECT_TRUE(engine_->finishedAfterCancel());
  auto messages = logs_.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "Scheduler stopped");
  // The fake engine returns an ID even when cancelled, so the job counts as completed, while the
  // cancelled workflow counts as failed.
  EXPECT_EQ(logs_.with("Scheduler: scheduled job completed").size(), 1u);
  auto failed = logs_.with("Scheduler: workflow run failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "context canceled");
}

TEST_F(SchedulerTest, LaunchesDueWorkflowsOnceRunnerIsAttached) {
  workflow("w2");  // two schedule triggers due together
  trigger("w2", "a", R"({"mode":"schedule","schedule":"* * * * *"})");
  trigger("w2", "b", R"({"mode":"schedule","schedule":"*/1 * * * *"})");
  workflow("manual");
  trigger("manual", "m", R"({"mode":"manual","schedule":"* * * * *"})");
  workflow("off", 0);
  trigger("off", "o", R"({"mode":"schedule","schedule":"* * * * *"})");
  workflow("alias");
  trigger("alias", "s", R"({"mode":"schedule","schedule":"* * * * *"})", "trigger_schedule");
  workflow("wf-bad");
  // Due on Monday at 10:00 only, the minute that passes without a runner. It is missing from the
  // calls below, so a minute missed for lack of a runner is not made up later.
  trigger("wf-bad", "x", R"({"mode":"schedule","schedule":"0 10 * * 1"})");
  auto runner = std::make_shared<FakeRunner>();
  start();
  nextMinute();  // 10:00 without a runner: ignored
  EXPECT_THAT(logs_.with("Scheduler: launching scheduled workflow"), IsEmpty());

  sched_->SetWorkflowRunner(runner);
  // Held so that the run of the first trigger is still active when the second is looked at;
  // otherwise it could end in between and the workflow would run twice.
  runner->hold("w2");
  nextMinute();  // 10:01
  runner->release("w2");
  ASSERT_TRUE(logs_.waitFor("Scheduler: scheduled workflow completed"));
  // One call in all: manual mode, a disabled workflow and a node of another type start nothing,
  // and the second trigger of w2 is skipped.
  EXPECT_THAT(runner->calls(), ElementsAre("w2/schedule"));
  auto skipped = logs_.with("Scheduler: skipping — previous workflow run still active");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["workflow"], "flow-w2");
  auto done = logs_.with("Scheduler: scheduled workflow completed");
  EXPECT_EQ(done[0]["run_id"], "run-w2");
  // The text of trigger a, so that one was considered first.
  EXPECT_EQ(logs_.with("Scheduler: launching scheduled workflow")[0]["schedule"], "* * * * *");
}

TEST_F(SchedulerTest, FailedWorkflowRunIsLoggedWithItsRunID) {
  workflow("wf-bad");
  trigger("wf-bad", "x", R"({"mode":"schedule","schedule":"0 10 * * 1"})");  // Mondays 10:00
  start();
  sched_->SetWorkflowRunner(std::make_shared<FakeRunner>());
  nextMinute();
  ASSERT_TRUE(logs_.waitFor("Scheduler: workflow run failed"));
  auto failed = logs_.with("Scheduler: workflow run failed");
  EXPECT_EQ(failed[0]["error"], "node \"x\" failed: boom");
  EXPECT_EQ(failed[0]["workflow"], "flow-wf-bad");
  // A failed run still carries its ID, and the log line must keep it.
  EXPECT_EQ(failed[0]["run_id"], "run-bad");
}

TEST_F(SchedulerTest, FailedPairListingStillLooksAtWorkflows) {
  // Breaks the listing of pairs and nothing else, so the trigger listing in the same tick can
  // still succeed.
  sql("ALTER TABLE transfer_pairs RENAME TO transfer_pairs_gone");
  workflow("w");
  trigger("w", "t", R"({"mode":"schedule","schedule":"* * * * *"})");
  start();
  sched_->SetWorkflowRunner(std::make_shared<FakeRunner>());
  nextMinute();
  ASSERT_TRUE(logs_.waitFor("Scheduler: scheduled workflow completed"));
  auto failed = logs_.with("Scheduler: failed to list scheduled pairs");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0]["error"].get<std::string>(), ::testing::HasSubstr("transfer_pairs"));
}

// The clock jumps 130 s while a tick's check runs (as after a suspend): the minute that is
// current when the loop wakes gets its tick at once, the one skipped over is dropped.
TEST_F(SchedulerTest, ClockJumpTicksTheCurrentMinuteOnce) {
  pair("p", "* * * * *");
  engine_->onCheck_ = [&](const std::string& id) {
    // Only during the first tick, or later checks would push the clock on again. The jump takes
    // 10:00:00 to 10:02:10.
    if (id == "src-p" && logs_.with("Scheduler tick").size() == 1) clock_->advance(130s);
  };
  start();
  nextMinute();  // 10:00 tick lasts until 10:02:10
  // The loop was aimed at 10:01 and wakes 70 s late, so this second tick is for 10:02.
  ASSERT_TRUE(logs_.waitFor("Scheduler tick", 2));
  // The loop is back on whole minutes: 50 s from 10:02:10, not 60 s from the time it woke.
  nextMinute();  // the ticker's next signal: 10:03
  std::vector<int> minutes;
  for (const auto& t : logs_.with("Scheduler tick"))
    minutes.push_back(t["minute"]);
  // 10:01 is missing, and 10:02 appears once.
  EXPECT_THAT(minutes, ElementsAre(0, 2, 3));
}

// The wall clock, not the monotonic one, says when a minute has come: a monotonic clock that
// runs ahead never ticks a minute early or under the wrong minute.
TEST_F(SchedulerTest, TicksFollowTheWallClockMinute) {
  pair("p", "0 10 * * *");  // 10:00 only
  start();
  // The loop has already set its sleep to 30 s, from a wall clock at 09:59:30. The wall now says
  // 09:59:10, so that sleep will end too soon.
  clock_->skewWall(-20s);  // the wall clock lags the monotonic one by 20 s
  clock_->advance(30s);    // monotonic time of the first boundary; the wall says 09:59:40
  ASSERT_TRUE(clock_->waitIdle());
  settle();
  // The loop woke, read the wall clock again and went back to sleep for the remaining 20 s.
  EXPECT_THAT(logs_.with("Scheduler tick"), IsEmpty());
  clock_->advance(20s);  // the wall reaches 10:00:00
  ASSERT_TRUE(clock_->waitIdle());
  settle();
  ASSERT_TRUE(logs_.waitFor("Scheduler: scheduled job completed"));
  auto ticks = logs_.with("Scheduler tick");
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(ticks[0]["hour"], 10);
  EXPECT_EQ(ticks[0]["minute"], 0);
  // The schedule matches 10:00 alone, so a tick under any other minute would have launched
  // nothing.
  EXPECT_THAT(engine_->runs(), ElementsAre("p"));
}

// Connection checks that each block for 20 s (one pair's for 50 s): the pairs are checked side
// by side, every minute still gets its tick on time, a workflow due meanwhile runs at its
// minute, and no pair is launched while its previous check or job is under way.
TEST_F(SchedulerTest, SlowConnectionChecksLoseNoMinute) {
  const std::vector<std::string> fast{"p1", "p2", "p3", "p4"};
  for (const auto& id : fast)
    pair(id, "* * * * *");
  pair("slow", "* * * * *");
  workflow("w");
  trigger("w", "t", R"({"mode":"schedule","schedule":"2 10 * * *"})");
  auto runner = std::make_shared<FakeRunner>();
  const std::string kStillTesting = "Scheduler: skipping — previous connection test still running";

  // Each check blocks in fake time from the minute its pair's round began; checks never end
  // by themselves before that, whatever their context says.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> entered;
  std::map<std::string, base::Clock::time_point> roundStart;
  // The checks wait on this context rather than their own, whose 5 s limit could end them before
  // the fake time is up.
  auto [blocked, unblock] = base::withCancel(base::Context::background());
  engine_->onCheck_ = [&, blocked = blocked](const std::string& id) {
    bool src = id.starts_with("src-");
    // Drops the four characters of src- or dst-, so both checks of a pair share one round.
    std::string pairID = id.substr(4);
    base::Clock::time_point until;
    {
      std::lock_guard lock(mu);
      // The round began at its tick's minute, however late this task got here.
      auto wall = clock_->now();
      // Seconds past the whole minute: a task that arrives when the wall says 10:00:20 is 20 s
      // late, and its round still counts from 10:00:00.
      auto late = std::chrono::duration_cast<base::Clock::duration>(
          wall - std::chrono::floor<std::chrono::minutes>(wall));
      if (src) roundStart[pairID] = clock_->steady() - late;
      auto step = pairID == "slow" ? 50s : 20s;
      // Ends are fixed points counted from the round's start: a fast pair's checks end at 20 s and
      // 40 s, those of the slow pair at 50 s and 100 s.
      until = roundStart[pairID] + (src ? step : 2 * step);
      // Announced before the sleep begins. That is early enough, since the end is an absolute
      // time: if the clock moves first, the sleep is just shorter.
      ++entered[id];
      cv.notify_all();
    }
    // Outside the lock, or the first check to sleep would block all the others.
    clock_->sleepUntil(blocked, until);
  };
  // Checks still blocked when the test ends (or fails) are let go, and their work awaited.
  struct AtExit {
    // Declared after the locals that the hook uses, so it is destroyed first and no check is left
    // to touch them. The end of the test calls run by hand as well, so it has to bear a second
    // call.
    std::function<void()> run;
    ~AtExit() { run(); }
  } letGo{[&, unblock = unblock] {
    unblock();
    settle();
  }};
  auto waitEntered = [&](const std::string& id, int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return entered[id] >= n; });
  };
  auto runsOf = [&](const std::string& id) {
    auto runs = engine_->runs();
    return std::count(runs.begin(), runs.end(), id);
  };
  // The slow pair's rounds: 10:00 to 10:01:40, 10:02 to 10:03:40, from 10:04.
  auto slowLaunchesBy = [](int minute) { return minute >= 3 ? 2 : minute >= 1 ? 1 : 0; };

  start();
  sched_->SetWorkflowRunner(runner);
  // Not nextMinute(), whose settle() would wait for checks that sleep until this test moves the
  // clock.
  clock_->advance(30s);  // 10:00
  // Each pass stops at 0, 20 and 40 s past the minute and waits for the threads to catch up before
  // time moves on; otherwise a late task could be overtaken by the next minute.
  for (int m = 0; m < 5; ++m) {
    ASSERT_TRUE(logs_.waitFor("Scheduler tick", static_cast<std::size_t>(m + 1))) << m;
    for (const auto& id : fast)
      ASSERT_TRUE(waitEntered("src-" + id, m + 1)) << id << " at minute " << m;
    // The tick has dealt with the slow pair too: a new round, or the skip while one runs.
    if (m % 2 == 0)
      ASSERT_TRUE(waitEntered("src-slow", m / 2 + 1)) << "minute " << m;
    else
      ASSERT_TRUE(logs_.waitFor(kStillTesting, static_cast<std::size_t>(m / 2 + 1))) << m;
    // Ends the source checks of the fast pairs, so their destination checks begin.
    clock_->advance(20s);
    for (const auto& id : fast)
      ASSERT_TRUE(waitEntered("dst-" + id, m + 1)) << id << " at minute " << m;
    clock_->advance(20s);
    // After minute 1, for example, 4 * 2 fast jobs and 1 slow one make 9; after minute 4 it is 20
    // + 2 = 22.
    auto done = static_cast<std::size_t>(4 * (m + 1) + slowLaunchesBy(m));
    ASSERT_TRUE(logs_.waitFor("Scheduler: scheduled job completed", done)) << m;
    for (const auto& id : fast)
      EXPECT_EQ(runsOf(id), m + 1) << id << " at minute " << m;
    EXPECT_EQ(runsOf("slow"), slowLaunchesBy(m)) << "minute " << m;
    // No move after the last pass, so the clock stays at 10:04:40 and a tick for 10:05 can't add
    // to the counts below.
    if (m < 4) clock_->advance(20s);
  }
  std::vector<int> minutes;
  for (const auto& t : logs_.with("Scheduler tick"))
    minutes.push_back(t["minute"]);
  EXPECT_THAT(minutes, ElementsAre(0, 1, 2, 3, 4));
  ASSERT_TRUE(logs_.waitFor("Scheduler: scheduled workflow completed"));
  // Due at 10:02 only, in the middle of the slow pair's second round, and it ran once.
  EXPECT_THAT(runner->calls(), ElementsAre("w/schedule"));
  // Lets go of the slow pair's third round, begun at 10:04, and waits for it, so the log lines
  // read next are settled.
  letGo.run();
  auto skipped = logs_.with(kStillTesting);
  ASSERT_EQ(skipped.size(), 2u);  // 10:01 and 10:03
  EXPECT_EQ(skipped[0]["pair"], "name-slow");
  // Jobs were awaited before each new minute, so the skips came from tests under way and not from
  // running jobs.
  EXPECT_THAT(logs_.with("Scheduler: skipping — previous job still running"), IsEmpty());
}

}  // namespace
}  // namespace varnel::scheduler
