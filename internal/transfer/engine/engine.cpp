/*
 * Runs a pair's transfer as one job and reports how it ended. RunJob claims the pair, stores the
 * job row and, on the calling thread, goes through the steps in executeJob: scan the source,
 * record what was skipped, store a pending row per file, hand the manifest to the worker pool,
 * clean up a mirror. Endings go through endCancelled, endEarly or endWithResult, which bring the
 * job row, the events and the notification into line. The maps of running jobs, cancellations,
 * live byte counters and busy pairs share mu_, so that CancelJob and CopiedBytes can be called
 * from other threads while a job runs; the notifier has its own lock.
 */
#include "internal/transfer/engine/engine.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/random.hpp"
#include "internal/base/saturate.hpp"
#include "internal/base/slashpath.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/log/log.hpp"
#include "internal/transfer/engine/file_rows.hpp"
#include "internal/transfer/engine/skipped_rows.hpp"
#include "internal/transfer/errors.hpp"
#include "internal/transfer/job_codes.hpp"

namespace varnel::transfer {

namespace q = database::queries;

namespace {

// A transaction holds the database for about a tenth of a second per 20,000 rows; fewer,
// larger ones write the pages they share (the id index's above all) to the log fewer times.
constexpr std::size_t kRowsPerTransaction = 20000;

// Marks the number as present, so a count of zero is stored as 0 and not as NULL.
database::NullInt64 count(std::int64_t n) {
  return database::NullInt64{n, true};
}

}  // namespace

// The job's entry in runningJobs and its limiter: made before the job runs, undone on every
// way out.
class Engine::Registration {
 public:
  // The job's context is derived from the caller's, so the job stops when either the caller's
  // context or CancelJob ends it. The map keeps a copy of the cancel function, through which
  // CancelJob reaches the job by its id alone.
  Registration(Engine& engine, const base::Context& parent, std::string jobID)
      : engine_(engine), jobID_(std::move(jobID)), scope_(base::withCancel(parent)) {
    {
      std::lock_guard lock(engine_.mu_);
      engine_.runningJobs_.insert_or_assign(jobID_, scope_.second);
      engine_.copied_.insert_or_assign(jobID_, std::make_shared<std::atomic<std::int64_t>>(0));
    }
    engine_.bw_->RegisterJob(jobID_);
  }
  // Cancels first, which releases the derived context even when the job ended normally. The id
  // leaves cancelling_ together with runningJobs_, so neither set grows with jobs that have ended.
  ~Registration() {
    scope_.second();
    {
      std::lock_guard lock(engine_.mu_);
      engine_.runningJobs_.erase(jobID_);
      engine_.cancelling_.erase(jobID_);
      engine_.copied_.erase(jobID_);
    }
    engine_.bw_->UnregisterJob(jobID_);
  }
  // A copy would take the job out of the maps and the limiter when it is destroyed, while the
  // original still runs.
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  const base::Context& ctx() const { return scope_.first; }

 private:
  Engine& engine_;
  std::string jobID_;
  std::pair<base::Context, base::CancelFunc> scope_;
};

Engine::PairClaim::PairClaim(Engine& engine, std::string pairID)
    : engine_(engine), pairID_(std::move(pairID)) {}

// Destroying the claim is what frees the pair, so whoever holds it decides how long other runs of
// that pair are refused.
Engine::PairClaim::~PairClaim() {
  std::lock_guard lock(engine_.mu_);
  engine_.busyPairs_.erase(pairID_);
}

// The insertion is both the test and the claim: under one lock, two simultaneous calls for a pair
// cannot both succeed. The loser gets a Busy error at once and does not wait.
base::Result<std::unique_ptr<Engine::PairClaim>> Engine::claimPair(const Pair& pair) {
  {
    std::lock_guard lock(mu_);
    if (!busyPairs_.insert(pair.ID).second)
      return base::fail(pairBusyText(pair.Name), base::ErrorKind::Busy);
  }
  return std::make_unique<PairClaim>(*this, pair.ID);
}

std::string pairBusyText(std::string_view pairName) {
  return fmt::format("pair {} already has a running job", pairName);
}

// cfg is kept as a plain pointer and read again by later runs, so it has to outlive the engine;
// null is allowed here. The notifier copies db_ and credentialKey_, the members, because the
// parameters have been moved from by then; both must therefore be declared before notifier_, as
// members are initialised in declaration order.
Engine::Engine(std::shared_ptr<database::Db> db, q::Queries queries,
               std::shared_ptr<protocol::Registry> registry, std::shared_ptr<events::Bus> eventBus,
               config::TransferConfig* cfg, std::string credentialKey,
               std::shared_ptr<BandwidthManager> bw)
    : db_(std::move(db)),
      queries_(std::move(queries)),
      registry_(std::move(registry)),
      eventBus_(std::move(eventBus)),
      cfg_(cfg),
      credentialKey_(std::move(credentialKey)),
      bw_(bw ? std::move(bw) : std::make_shared<BandwidthManager>(cfg)),
      notifier_([db = db_, credentialKey = credentialKey_](const email::JobSummary& result) {
        email::StartJobNotification(q::Queries(db), credentialKey, result);
      }) {}

std::shared_ptr<Engine> NewEngine(std::shared_ptr<database::Db> db, q::Queries queries,
                                  std::shared_ptr<protocol::Registry> registry,
                                  std::shared_ptr<events::Bus> eventBus,
                                  config::TransferConfig* cfg, std::string credentialKey,
                                  std::shared_ptr<BandwidthManager> bw) {
  return std::make_shared<Engine>(std::move(db), std::move(queries), std::move(registry),
                                  std::move(eventBus), cfg, std::move(credentialKey),
                                  std::move(bw));
}

base::Result<std::string> Engine::RunJob(const base::Context& ctx, const std::string& pairID) {
  return RunJob(ctx, pairID, nullptr);
}

// Blocks until the job has ended, and returns its id even if the job failed: an error means that
// no job was started. A caller that needs the id earlier passes created, which is called once,
// with either the refusal or the id, before any file is handled.
base::Result<std::string> Engine::RunJob(const base::Context& ctx, const std::string& pairID,
                                         const JobCreated& created) {
  auto refuse = [&](base::Error err) -> base::Result<std::string> {
    if (created) created(std::unexpected(err));
    return std::unexpected(std::move(err));
  };
  auto pair = queries_.GetTransferPair(ctx, pairID);
  if (!pair) return refuse(pair.error().wrap("load pair"));
  // Held in a local until RunJob returns, so the pair stays busy for the whole job. It is taken
  // before CreateJob so that a refused run leaves no job row behind.
  auto claim = claimPair(*pair);
  if (!claim) return refuse(claim.error());
  std::string jobID = base::newUUID();
  if (auto st = queries_.CreateJob(ctx, {.ID = jobID, .PairID = pair->ID}); !st)
    return refuse(st.error().wrap("create job"));
  if (created) created(jobID);
  log::info()
      .str("job_id", jobID)
      .str("pair_id", pair->ID)
      .str("pair_name", pair->Name)
      .str("mode", pair->Mode)
      .msg("job created");
  publish(events::kEventJobStarted, {{"job_id", jobID}, {"pair_name", pair->Name}});
  runRegistered(ctx, jobID, [&](const base::Context& jobCtx) { executeJob(jobCtx, jobID, *pair); });
  return jobID;
}

// The registration lives exactly as long as body runs, and is undone also if body throws.
void Engine::runRegistered(const base::Context& parent, const std::string& jobID,
                           const std::function<void(const base::Context&)>& body) {
  Registration registration(*this, parent, jobID);
  body(registration.ctx());
}

// True only for the call that starts the cancellation: an unknown or ended job gives false, and so
// does a second call while the first is still taking effect.
bool Engine::CancelJob(const std::string& jobID) {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    auto it = runningJobs_.find(jobID);
    if (it == runningJobs_.end()) return false;
    if (!cancelling_.insert(jobID).second) return false;
    // Copied out so that it can be called without mu_, which the ending job needs in order to
    // remove its own entries.
    cancel = it->second;
  }
  cancel();
  // The write uses a context of its own, since the job's has just been cancelled; five seconds
  // bound the wait for a busy database.
  auto [ctx, stop] = base::withTimeout(base::Context::background(), std::chrono::seconds(5));
  (void)queries_.UpdateJobCancelled(ctx, jobID);
  stop();
  log::info().str("job_id", jobID).msg("job cancelled");
  return true;
}

// CancelJob takes mu_ itself, so the ids are collected first and the lock is released. A job that
// ends in between, or is already being cancelled, is not counted.
std::size_t Engine::CancelAllJobs() {
  std::vector<std::string> running;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, cancel] : runningJobs_)
      running.push_back(id);
  }
  std::size_t cancelled = 0;
  for (const auto& id : running)
    if (CancelJob(id)) ++cancelled;
  return cancelled;
}

bool Engine::IsRunning(const std::string& jobID) {
  std::lock_guard lock(mu_);
  return runningJobs_.contains(jobID);
}

// No value means the job is not registered, which differs from 0, a running job that has copied
// nothing yet.
std::optional<std::int64_t> Engine::CopiedBytes(const std::string& jobID) const {
  std::lock_guard lock(mu_);
  auto it = copied_.find(jobID);
  if (it == copied_.end()) return std::nullopt;
  return it->second->load();
}

// For an unregistered job this gives a fresh counter that CopiedBytes does not see, so callers can
// count without testing for null.
std::shared_ptr<std::atomic<std::int64_t>> Engine::copiedCounter(const std::string& jobID) const {
  std::lock_guard lock(mu_);
  auto it = copied_.find(jobID);
  return it != copied_.end() ? it->second : std::make_shared<std::atomic<std::int64_t>>(0);
}

PoolResult Engine::runWorkers(const base::Context& ctx, const std::string& jobID,
                              const JobSides& sides, const std::vector<FileEntry>& manifest,
                              std::string_view mode, std::int64_t skipped) {
  // The pool gets the counter by reference; this shared pointer keeps it alive until the workers
  // have returned, whatever happens to the map entry.
  const auto live = copiedCounter(jobID);
  const PoolEnv env{db_, queries_, *bw_, *eventBus_,
                    cfg_ != nullptr ? cfg_->MaxParallelStreams : 0};
  return runWorkerPool(ctx, env, {jobID, sides, manifest, mode, skipped, *live});
}

// The order of the steps matters: skipped rows wait for the marker check, pending rows exist
// before the workers start, and a mirror deletes only after the copying.
void Engine::executeJob(const base::Context& ctx, const std::string& jobID, const Pair& pair) {
  Run run{jobID, &pair, ctx, base::Clock::now(), false};
  std::string mode = pair.Mode.empty() ? "copy" : pair.Mode;

  auto sides = beginRun(run);
  if (!sides) return;

  auto filters = ParseFilterConfig(pair.FilterInclude, pair.FilterExclude, pair.FilterDateAfter,
                                   pair.FilterDateBefore);
  // Where markers are in play, nothing is written before the scan has looked for them.
  SkippedRowWriter skippedRows(db_, ctx, jobID);
  // With markers in play the sink is null, so the scan has nowhere to write rows while it runs;
  // what it returns in Skipped is added below, once the marker check has let the job go on.
  auto scan = scanSource(ctx, *sides->src, *sides->dst, mode, filters, sides->srcEp, sides->dstEp,
                         run.markers ? nullptr : &skippedRows.sink(), placeMarkerTag(pair.ID));
  if (!scan) {
    skippedRows.abandon();
    auto cls = ClassifyError(scan.error());
    return endEarly(run, kCodeScanError,
                    fmt::format("Scan failed \u2014 {}: {}", cls.Title, scan.error().message()));
  }
  if (markersSeenInScan(run, *sides, *scan)) return;

  skippedRows.add(std::move(scan->Skipped));
  const std::int64_t skipped = skippedRows.finish();
  if (skipped > 0) {
    (void)queries_.UpdateJobSkippedFiles(ctx, {.SkippedFiles = count(skipped), .ID = jobID});
    log::info()
        .str("job_id", jobID)
        .integer("scanner_skipped", skipped)
        .msg("scanner skipped files recorded");
  }

  // Nothing to copy is no failure: with no failed file the job ends as completed. A mirror still
  // has to clean up here, for the destination may hold files that are gone from the source.
  if (scan->Manifest.empty()) {
    if (mode == "sync_mirror") mirrorCleanup(ctx, jobID, *sides);
    return endWithResult(run, 0, skipped, PoolResult{});
  }

  insertPendingRows(ctx, jobID, scan->Manifest);
  auto files = static_cast<std::int64_t>(scan->Manifest.size());
  std::int64_t bytes = 0;
  // Sizes come from a listing and could add up to more than 64 bits hold; the sum then stays at
  // the limit instead of wrapping to a negative total.
  for (const auto& entry : scan->Manifest)
    bytes = base::addSaturating(bytes, entry.Size);
  if (auto st = queries_.UpdateJobRunning(
          ctx, {.TotalFiles = count(files), .TotalBytes = count(bytes), .ID = jobID});
      !st)
    return endEarly(run, "", "failed to update running state: " + st.error().message());

  log::info()
      .str("job_id", jobID)
      .str("mode", mode)
      .integer("files", files)
      .integer("bytes", bytes)
      .integer("scanner_skipped", skipped)
      .msg("transfer starting");
  auto result = runWorkers(ctx, jobID, *sides, scan->Manifest, mode, skipped);
  // Must come before the cleanup: a cancelled pool can return with files not yet copied and still
  // no failure counted, and a mirror must not delete on the strength of that.
  if (endIfCancelled(run)) return;
  // One failed file is enough to leave the destination's extra files alone: with 99 files done and
  // 1 failed, nothing is removed.
  if (mode == "sync_mirror" && result.failed == 0) mirrorCleanup(ctx, jobID, *sides);
  endWithResult(run, files, skipped, result);
}

bool Engine::endIfCancelled(const Run& run) {
  if (!run.ctx.done()) return false;
  endCancelled(run);
  return true;
}

// The run's context is already done at this point, so a write through it could be refused; the
// background context lets the row reach its cancelled state.
void Engine::endCancelled(const Run& run) {
  (void)queries_.UpdateJobCancelled(base::Context::background(), run.jobID);
  log::info()
      .str("job_id", run.jobID)
      .msg(run.resumed ? "resume job cancelled" : "job cancelled during transfer");
}

// Cancellation goes first, because a cancelled context makes scans and queries fail too: such an
// error is recorded as a cancelled job and not as a failed one. An empty code selects the ending
// that stores a message alone.
void Engine::endEarly(const Run& run, const std::string& code, const std::string& cause) {
  if (endIfCancelled(run)) return;
  // The row, the event, the log line and the e-mail all carry it: a long path is cut short.
  const std::string message = base::elideMiddle(cause);
  if (code.empty())
    failJob(run.ctx, run.jobID, run.pair->Name, message);
  else
    failJobWithCode(run.ctx, run.jobID, run.pair->Name, code, message, !run.resumed);
  // A resumed job's endings before its workers send no e-mail.
  if (!run.resumed) notify(run, "failure", 0, 0, 0, 0, 0, message);
}

// Skipped files do not make a job fail; a single failed one does. With 2 files, 1 done and 1
// failed, the job row is failed but the notification says "warning"; with none done it says
// "failure".
void Engine::endWithResult(const Run& run, std::int64_t total, std::int64_t skipped,
                           const PoolResult& result) {
  if (endIfCancelled(run)) return;
  const std::string& pairName = run.pair->Name;
  if (result.failed == 0) {
    (void)queries_.UpdateJobCompleted(run.ctx, {.DoneFiles = count(result.done),
                                                .SkippedFiles = count(skipped),
                                                .FailedFiles = count(0),
                                                .DoneBytes = count(result.bytes),
                                                .ID = run.jobID});
    publishCompleted(run.jobID, pairName);
    // A resumption that found every file complete sends no e-mail.
    if (run.resumed && total == 0) return;
    notify(run, "success", total, result.done, 0, skipped, result.bytes, "");
    return;
  }
  auto outcome = ClassifyJobOutcome(total, result.done, result.failed, skipped);
  (void)queries_.UpdateJobFailedWithCode(
      run.ctx, {.ErrorCode = outcome.Code, .ErrorMessage = outcome.Message, .ID = run.jobID});
  events::EventData data{
      {"job_id", run.jobID}, {"pair_name", pairName}, {"error", outcome.Message}};
  if (!run.resumed) data.emplace("code", outcome.Code);
  publish(events::kEventJobFailed, std::move(data));
  publish(events::kEventStatsUpdated, {});
  notify(run, result.done > 0 ? "warning" : "failure", total, result.done, result.failed, skipped,
         result.bytes, outcome.Message);
}

// The row is updated before the events go out, so a listener that reads the job on hearing of it
// finds the failed state. A failed update is ignored and the events are still published.
void Engine::failJob(const base::Context& ctx, const std::string& jobID,
                     const std::string& pairName, const std::string& message) {
  log::error().str("job_id", jobID).msg(message);
  (void)queries_.UpdateJobFailed(ctx, {.ErrorMessage = message, .ID = jobID});
  publish(events::kEventJobFailed,
          {{"job_id", jobID}, {"pair_name", pairName}, {"error", message}});
  publish(events::kEventStatsUpdated, {});
}

// The row stores the code in either case; codeInEvent governs the event alone, and is false for
// resumed jobs.
void Engine::failJobWithCode(const base::Context& ctx, const std::string& jobID,
                             const std::string& pairName, const std::string& code,
                             const std::string& message, bool codeInEvent) {
  log::error().str("job_id", jobID).str("code", code).msg(message);
  (void)queries_.UpdateJobFailedWithCode(ctx,
                                         {.ErrorCode = code, .ErrorMessage = message, .ID = jobID});
  events::EventData data{{"job_id", jobID}, {"pair_name", pairName}, {"error", message}};
  if (codeInEvent) data.emplace("code", code);
  publish(events::kEventJobFailed, std::move(data));
  publish(events::kEventStatsUpdated, {});
}

void Engine::publishCompleted(const std::string& jobID, const std::string& pairName) {
  publish(events::kEventJobCompleted, {{"job_id", jobID}, {"pair_name", pairName}});
  publish(events::kEventStatsUpdated, {});
}

void Engine::publish(const char* type, events::EventData data) {
  eventBus_->Publish(events::Event{type, "", std::move(data), {}});
}

// The notifier is copied under the lock and called outside it, so a slow one does not hold up
// SetNotifier. An empty notifier turns notifications off.
void Engine::notify(const Run& run, std::string status, std::int64_t total, std::int64_t done,
                    std::int64_t failed, std::int64_t skipped, std::int64_t bytes,
                    std::string message) {
  Notifier notifier;
  {
    std::lock_guard lock(notifyMu_);
    notifier = notifier_;
  }
  if (!notifier) return;
  notifier(email::JobSummary{
      .PairID = run.pair->ID,
      .JobID = run.jobID,
      .PairName = run.pair->Name,
      .Status = std::move(status),
      .Duration = jobDuration(base::Clock::now() - run.start),
      .TotalFiles = total,
      .DoneFiles = done,
      .FailedFiles = failed,
      .SkippedFiles = skipped,
      .Bytes = bytes,
      .Error = std::move(message),
  });
}

void Engine::SetNotifier(Notifier notifier) {
  std::lock_guard lock(notifyMu_);
  notifier_ = std::move(notifier);
}

// Also writes the new row ids back into the manifest, so it must run before the workers, which get
// the same entries.
void Engine::insertPendingRows(const base::Context& ctx, const std::string& jobID,
                               std::vector<FileEntry>& manifest) {
  auto ids = newRowIDs(manifest.size());
  std::vector<q::CreateJobFileParams> rows;
  rows.reserve(manifest.size());
  for (auto& entry : manifest) {
    // rows.size() is the index of the current entry, as its row is not yet pushed: the third entry
    // sees 2 and takes ids[2].
    entry.ID = std::move(ids[rows.size()]);
    rows.push_back({.ID = entry.ID,
                    .JobID = jobID,
                    .SrcPath = entry.RelPath,
                    .DstPath = entry.RelPath,
                    .SizeBytes = entry.Size,
                    .SrcModTime = rowTime(entry.ModTime),
                    .SrcModTimeUnit = entry.ModTimeUnit.count()});
  }
  inTransactions(ctx, rows.size(), [&](database::Conn& c, std::size_t begin, std::size_t end) {
    insertJobFiles(c, ctx, std::span(rows).subspan(begin, end - begin));
  });
}

// Calls fn for consecutive half-open ranges: 45,000 rows give 0 to 20,000, 20,000 to 40,000 and
// 40,000 to 45,000. Cancellation is looked at between ranges, so a cancelled job may leave the
// later ones unwritten.
void Engine::inTransactions(
    const base::Context& ctx, std::size_t n,
    const std::function<void(database::Conn&, std::size_t, std::size_t)>& fn) {
  for (std::size_t begin = 0; begin < n && !ctx.done(); begin += kRowsPerTransaction) {
    std::size_t end = std::min(n, begin + kRowsPerTransaction);
    auto tx = db_->begin(ctx);
    // Without a transaction the range is still written, directly on the database: slower, but the
    // rows are not lost.
    if (!tx) {
      fn(*db_, begin, end);
      continue;
    }
    bool checksOff = (*tx)->exec(ctx, kScanRowChecksOff).has_value();
    fn(**tx, begin, end);
    // Restored before the commit, and with the background context, so that a cancellation during
    // fn cannot leave the checks off on this connection.
    if (checksOff) (void)(*tx)->exec(base::Context::background(), kScanRowChecksOn);
    (void)(*tx)->commit();  // insert errors never stop a job
  }
}

// From here to GetActiveScheduleRule the calls go straight to the bandwidth manager, without mu_.
// The manager may be one that was passed to the constructor, in which case its other holders see
// the same changes.
bool Engine::PrioritizeJob(const std::string& jobID) {
  return bw_->PrioritizeJob(jobID);
}

bool Engine::DeprioritizeJob(const std::string& jobID) {
  return bw_->DeprioritizeJob(jobID);
}

void Engine::UpdateBandwidthConfig(int ratio, std::int64_t maxBandwidthMBps) {
  bw_->UpdateConfig(ratio, maxBandwidthMBps);
}

void Engine::UpdateSchedules(std::vector<ScheduleRule> rules) {
  bw_->UpdateSchedules(std::move(rules));
}

void Engine::StartScheduleChecker() {
  bw_->StartScheduleChecker();
}

void Engine::StopScheduleChecker() {
  bw_->StopScheduleChecker();
}

std::string Engine::GetActiveScheduleRule() const {
  return bw_->GetActiveRule();
}

// Rounds to the nearest second instead of cutting off, so 2.6 seconds are reported as 3.
std::string jobDuration(base::Clock::duration d) {
  return base::formatWholeSeconds(d, base::SecondsRounding::Nearest);
}

}  // namespace varnel::transfer
