/*
 * Runs a loop that wakes at wall-clock minutes and hands each to a tick task, which lists
 * scheduled pairs, then workflow triggers, and launches the due ones on detached threads. A due
 * pair first passes two connection tests, moving from the checking set to the running set; a
 * workflow goes straight into a set of its own. mu_ guards those sets, the failure counts and the
 * runner, and is released before the engine or the runner is called. Stop cancels done_, which
 * reaches the waits and the launched runs, then waits on wg_ for all of these threads.
 */
#include "internal/scheduler/scheduler.hpp"

#include <chrono>
#include <thread>
#include <tuple>

#include "internal/base/strings.hpp"
#include "internal/log/log.hpp"

namespace varnel::scheduler {

namespace {

using namespace std::chrono_literals;

constexpr auto kTickInterval = 60s;
constexpr auto kListTimeout = 30s;
// Per connection, not per pair: the two tests of a pair have 10 s between them.
constexpr auto kCheckTimeout = 5s;
// Used both for the scheduler's own guard and for a launch the engine refuses as busy, so the two
// read alike in the log.
constexpr std::string_view kPreviousJobRunning = "Scheduler: skipping — previous job still running";
// Set on workflow runs only; the context of a pair job has no deadline.
constexpr auto kWorkflowDeadline = 24h;

// Warnings for the 1st to 3rd failure in a row, then only every 10th.
enum class FailureLog { Detailed, Count, Quiet };
// n includes the failure at hand, so it starts at 1: 1 to 3 are detailed, 4 to 9 quiet, 10 a
// count, 11 quiet again.
FailureLog failureLog(std::int64_t n) {
  if (n <= 3) return FailureLog::Detailed;
  if (n % 10 == 0) return FailureLog::Count;
  return FailureLog::Quiet;
}

// A listing cut short by the stop signal is no failure, only the end of the tick.
log::Event listFailure(const base::Context& stop) {
  return stop.done() ? log::debug() : log::error();
}

}  // namespace

Scheduler::Scheduler(Key, std::shared_ptr<database::Conn> db, std::shared_ptr<JobEngine> engine,
                     std::shared_ptr<base::TimeSource> clock)
    : queries_(std::move(db)),
      engine_(std::move(engine)),
      clock_(std::move(clock)),
      done_(base::Context::background()) {
  std::tie(done_, stop_) = base::withCancel(base::Context::background());
}

std::shared_ptr<Scheduler> New(std::shared_ptr<database::Conn> db,
                               std::shared_ptr<JobEngine> engine,
                               std::shared_ptr<base::TimeSource> clock) {
  // make_shared needs a public constructor; the private Key limits its use to the friend New, so
  // shared_from_this has an owner to find.
  return std::make_shared<Scheduler>(Scheduler::Key{}, std::move(db), std::move(engine),
                                     std::move(clock));
}

void Scheduler::Start() {
  // Counted before the thread exists, or a Stop right after could find zero and return early. The
  // thread is detached because a jthread's destructor would join it here; self keeps the scheduler
  // alive.
  wg_.add();
  std::jthread([self = shared_from_this()] { self->run(); }).detach();
  log::info().msg("Scheduler started");
}

void Scheduler::SetWorkflowRunner(std::shared_ptr<WorkflowRunner> runner) {
  {
    std::lock_guard lock(mu_);
    wfRunner_ = std::move(runner);
  }
  log::info().msg("Scheduler: workflow runner attached");
}

void Scheduler::Stop() {
  // The signal must come before the wait, since the loop ends on nothing else. A task counted in
  // wg_ must not call Stop, as it would wait for its own end.
  stop_();
  wg_.wait();
  log::info().msg("Scheduler stopped");
}

void Scheduler::run() {
  loop();
  // Given up only after the loop has ended, so wg_ can't reach zero while new ticks are still
  // being started.
  wg_.done();
}

bool Scheduler::waitTicks(const base::Context& ctx) {
  return tickWork_.wait(ctx);
}

// Each tick is aimed at a wall-clock minute, so a monotonic clock that runs off the wall
// clock never shifts the minutes matched.
void Scheduler::loop() {
  // A start at 09:59:30 aims at 10:00, and a start at exactly 10:00:00 aims at 10:01.
  base::SysTime next = std::chrono::floor<std::chrono::minutes>(clock_->now()) + 1min;
  bool first = true;
  for (;;) {
    if (!sleepUntilWall(next, first)) return;
    first = false;
    // Woken long after the minute (a suspend, a clock set forward): the current minute
    // once, the ones between are dropped.
    auto now = clock_->now();
    // Aimed at 10:01 but woken at 10:02:10, the loop is 70 s late, so it ticks 10:02 and goes on
    // to 10:03. Less than 60 s late, it still ticks the minute it aimed at.
    if (now - next >= kTickInterval) next = std::chrono::floor<std::chrono::minutes>(now);
    startTick(next);
    next += kTickInterval;
  }
}

bool Scheduler::sleepUntilWall(base::SysTime minute, bool logDelay) {
  for (;;) {
    // Read again after each sleep, because the sleep is measured on the monotonic clock: if the
    // wall clock has fallen 20 s behind, another 20 s are slept.
    auto now = clock_->now();
    if (now >= minute) return !done_.done();
    auto delay = minute - now;
    if (logDelay)
      log::debug()
          .num("align_delay", std::chrono::duration<double>(delay).count())
          .msg("Scheduler waiting for minute boundary");
    logDelay = false;
    auto wait = std::chrono::duration_cast<base::Clock::duration>(delay);
    if (!clock_->sleepUntil(done_, clock_->steady() + wait)) return false;
  }
}

void Scheduler::startTick(base::SysTime minute) {
  spawnTickWork([self = shared_from_this(), minute] { self->tick(minute); });
}

void Scheduler::spawnTickWork(std::function<void()> work) {
  // Both counts rise before the thread starts, so neither waitTicks nor Stop can miss work already
  // handed over.
  wg_.add();
  tickWork_.add();
  std::jthread([self = shared_from_this(), work = std::move(work)] {
    work();
    self->tickWork_.done();
    self->wg_.done();
  }).detach();
}

void Scheduler::tick(base::SysTime minute) {
  // The minute aimed at is matched, not the present time, so a tick that starts late keeps its own
  // minute.
  auto t = localCronTime(minute);
  log::debug().integer("hour", t.hour).integer("minute", t.minute).msg("Scheduler tick");
  tickPairs(t);
  tickWorkflows(t);
}

void Scheduler::tickPairs(const CronTime& t) {
  // The limit covers the listing only; the tests and jobs that follow take contexts of their own.
  auto [ctx, release] = base::withTimeout(done_, kListTimeout);
  auto pairs = queries_.ListScheduledPairs(ctx);
  if (!pairs) {
    listFailure(done_).err(pairs.error()).msg("Scheduler: failed to list scheduled pairs");
    release();
    return;
  }
  for (const auto& pair : *pairs) {
    if (done_.done()) break;  // stopping: launch nothing more
    considerPair(pair, t);
  }
  release();
}

void Scheduler::considerPair(const database::queries::TransferPair& pair, const CronTime& t) {
  auto schedule = std::string(base::trimSpace(pair.Schedule));
  if (schedule.empty() || !cronMatches(schedule, t)) return;
  bool running = false;
  bool checking = false;
  {
    // Looking and claiming share one lock because ticks can overlap. A running pair is not
    // inserted, since no task would then take its ID out of the checking set again.
    std::lock_guard lock(mu_);
    running = runningPairIDs_.contains(pair.ID);
    checking = !running && !checkingPairIDs_.insert(pair.ID).second;
  }
  if (running) {
    log::warn().str("pair", pair.Name).msg(kPreviousJobRunning);
    return;
  }
  if (checking) {
    log::warn()
        .str("pair", pair.Name)
        .msg("Scheduler: skipping — previous connection test still running");
    return;
  }
  spawnTickWork(
      [self = shared_from_this(), pair, schedule] { self->checkAndLaunch(pair, schedule); });
}

void Scheduler::checkAndLaunch(const database::queries::TransferPair& pair,
                               const std::string& schedule) {
  // On success launchPair takes the ID out of the checking set; after a failed test or a stop it
  // is taken out below. A new way out must do the same, or the pair is skipped from then on.
  if (checkConnections(pair) && !done_.done()) {
    launchPair(pair, schedule);
    return;
  }
  std::lock_guard lock(mu_);
  checkingPairIDs_.erase(pair.ID);
}

bool Scheduler::checkConnections(const database::queries::TransferPair& pair) {
  auto check = [&](const std::string& connectionID) {
    auto [ctx, release] = base::withTimeout(done_, kCheckTimeout);
    auto st = engine_->CheckConnection(ctx, connectionID);
    release();
    return st;
  };
  // Both ends are tested even when the first fails, so the warning can name each.
  auto src = check(pair.SrcConnectionID);
  auto dst = check(pair.DstConnectionID);
  if (src && dst) return true;

  std::int64_t n;
  {
    std::lock_guard lock(mu_);
    // A missing entry starts at 0, so the first failure gives 1. The copy in n is logged outside
    // the lock.
    n = ++failCounts_[pair.ID];
  }
  switch (failureLog(n)) {
    case FailureLog::Detailed: {
      auto event = log::warn();
      event.str("pair", pair.Name);
      if (!src) event.str("src", src.error().message());
      if (!dst) event.str("dst", dst.error().message());
      event.integer("consecutive_failures", n).msg("Scheduler: skipping — connection unreachable");
      break;
    }
    case FailureLog::Count:
      log::warn()
          .str("pair", pair.Name)
          .integer("consecutive_failures", n)
          .msg("Scheduler: still skipping — connection unreachable");
      break;
    case FailureLog::Quiet:
      break;
  }
  return false;
}

void Scheduler::launchPair(const database::queries::TransferPair& pair,
                           const std::string& schedule) {
  std::int64_t wasFailing;
  {
    std::lock_guard lock(mu_);
    auto& count = failCounts_[pair.ID];
    wasFailing = count;
    count = 0;
    // Both sets change under one lock, or a tick in between would find the pair in neither and
    // start a second round.
    checkingPairIDs_.erase(pair.ID);
    runningPairIDs_.insert(pair.ID);
  }
  if (wasFailing > 0)
    log::info()
        .str("pair", pair.Name)
        .integer("was_failing_for", wasFailing)
        .msg("Scheduler: connection restored");
  log::info()
      .str("pair", pair.Name)
      .str("schedule", schedule)
      .msg("Scheduler: launching scheduled job");
  // Not counted in tickWork_: Stop waits for the job, waitTicks does not.
  wg_.add();
  std::jthread([self = shared_from_this(), id = pair.ID, name = pair.Name] {
    self->runPairJob(id, name);
  }).detach();
}

void Scheduler::runPairJob(const std::string& pairID, const std::string& pairName) {
  // A fresh context, not the tick's, cancelled when the stop signal comes first.
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  auto watcher = done_.onDone([cancel] { cancel(); });
  auto job = engine_->RunJob(ctx, pairID);
  watcher.reset();
  cancel();
  // The guard is clear before the outcome is logged: a pair reported done can be launched.
  {
    std::lock_guard lock(mu_);
    runningPairIDs_.erase(pairID);
  }
  // A job of the pair started another way (a manual run) is running: skipped as a launch of
  // its own would be.
  if (!job && job.error().is(base::ErrorKind::Busy))
    log::warn().str("pair", pairName).msg(kPreviousJobRunning);
  else if (!job)
    log::error().err(job.error()).str("pair", pairName).msg("Scheduler: failed to launch job");
  else
    log::info().str("pair", pairName).str("job_id", *job).msg("Scheduler: scheduled job completed");
  // Last, so the outcome is logged before Stop can return.
  wg_.done();
}

void Scheduler::tickWorkflows(const CronTime& t) {
  std::shared_ptr<WorkflowRunner> runner;
  {
    std::lock_guard lock(mu_);
    runner = wfRunner_;
  }
  if (!runner) return;
  auto [ctx, release] = base::withTimeout(done_, kListTimeout);
  auto rows = queries_.ListScheduledWorkflowTriggers(ctx);
  if (!rows) {
    listFailure(done_).err(rows.error()).msg("Scheduler: failed to list workflow triggers");
    release();
    return;
  }
  for (const auto& row : *rows) {
    if (done_.done()) break;
    considerTrigger(row, t, runner);
  }
  release();
}

void Scheduler::considerTrigger(const database::queries::ListScheduledWorkflowTriggersRow& row,
                                const CronTime& t, const std::shared_ptr<WorkflowRunner>& runner) {
  auto schedule = extractSchedule(row.TriggerConfig);
  if (schedule.empty() || !cronMatches(schedule, t)) return;
  bool running;
  {
    std::lock_guard lock(mu_);
    // The guard goes by workflow, not by trigger: when two triggers of one workflow are due
    // together, the second is skipped while the run of the first lasts.
    running = !runningWorkflowIDs_.insert(row.WorkflowID).second;
  }
  if (running) {
    log::warn()
        .str("workflow", row.WorkflowName)
        .msg("Scheduler: skipping — previous workflow run still active");
    return;
  }
  log::info()
      .str("workflow", row.WorkflowName)
      .str("schedule", schedule)
      .msg("Scheduler: launching scheduled workflow");
  wg_.add();
  std::jthread([self = shared_from_this(), id = row.WorkflowID, name = row.WorkflowName, runner] {
    self->runWorkflow(id, name, runner);
  }).detach();
}

void Scheduler::runWorkflow(const std::string& workflowID, const std::string& name,
                            const std::shared_ptr<WorkflowRunner>& runner) {
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), kWorkflowDeadline);
  auto watcher = done_.onDone([cancel] { cancel(); });
  // Err is a status that reads as true on success, so !result.Err below is the failed case.
  auto result = runner->RunWorkflow(ctx, workflowID, "schedule");
  watcher.reset();
  cancel();
  {
    std::lock_guard lock(mu_);
    runningWorkflowIDs_.erase(workflowID);
  }
  // A run that the stop cancelled is no failure of the workflow's own.
  if (!result.Err)
    (done_.done() ? log::warn() : log::error())
        .err(result.Err.error())
        .str("workflow", name)
        .str("run_id", result.RunID)
        .msg("Scheduler: workflow run failed");
  else
    log::info()
        .str("workflow", name)
        .str("run_id", result.RunID)
        .msg("Scheduler: scheduled workflow completed");
  wg_.done();
}

}  // namespace varnel::scheduler
