#pragma once

// The job engine: lifecycle, preflight, resume and the mirror clean-up, with the worker pool of
// worker.hpp, in a library of its own above the transfer library (scanner, filters, limiter). It
// implements the scheduler's and the workflows' engine interfaces.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config.hpp"
#include "internal/database/db.hpp"
#include "internal/database/queries/queries.hpp"
#include "internal/email/notify.hpp"
#include "internal/events/events.hpp"
#include "internal/protocol/handler.hpp"
#include "internal/protocol/registry.hpp"
#include "internal/scheduler/job_engine.hpp"
#include "internal/transfer/engine/file_rows.hpp"
#include "internal/transfer/engine/worker.hpp"
#include "internal/transfer/errors.hpp"
#include "internal/transfer/limiter.hpp"
#include "internal/transfer/place_markers.hpp"
#include "internal/transfer/scanner.hpp"
#include "internal/workflow/transfer_engine.hpp"

namespace varnel::transfer {

// Sends the result e-mail of a job (email::StartJobNotification unless replaced). Called on the
// job's task after its ending is written, so it must not block: it starts a task of its own.
using Notifier = std::function<void(const email::JobSummary&)>;

// Turns runs of transfer pairs into jobs: state machine, preflight, scan rows, the worker pool,
// mirror clean-up, cancellation and resumption.
class Engine final : public scheduler::JobEngine, public workflow::TransferEngine {
 public:
  // bw is made from cfg when empty.
  Engine(std::shared_ptr<database::Db> db, database::queries::Queries queries,
         std::shared_ptr<protocol::Registry> registry, std::shared_ptr<events::Bus> eventBus,
         config::TransferConfig* cfg, std::string credentialKey,
         std::shared_ptr<BandwidthManager> bw);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs the pair as a new job and returns once it has ended. Errors only when no job row
  // could be made: "load pair: %w", "create job: %w", or the pair's refusal while another job
  // of it runs (kind Busy, pairBusyText).
  base::Result<std::string> RunJob(const base::Context& ctx, const std::string& pairID) override;
  // The same; created hears first whether the job row exists: its id, or the error RunJob
  // returns when it could not be made.
  using JobCreated = std::function<void(const base::Result<std::string>&)>;
  base::Result<std::string> RunJob(const base::Context& ctx, const std::string& pairID,
                                   const JobCreated& created);
  // False when the job is not running or its cancel is under way already; otherwise cancels it,
  // writes CANCELLED and says true.
  bool CancelJob(const std::string& jobID);
  // Cancels every running job as CancelJob does, without waiting for any to wind down;
  // returns how many.
  std::size_t CancelAllJobs();
  bool IsRunning(const std::string& jobID) override;
  // The bytes a running job has copied so far: its finished files and what the files in
  // progress have written; none when the job is not running. Read from memory, so a page can
  // show progress between the job's progress writes.
  std::optional<std::int64_t> CopiedBytes(const std::string& jobID) const;
  // Tests the stored connection at its base path.
  base::Status CheckConnection(const base::Context& ctx, const std::string& connectionID) override;
  // Runs the unfinished files of an ended (FAILED or CANCELLED) job as a new job; returns the
  // new job's id once it has ended. Refused as RunJob is while another job of the pair runs.
  base::Result<std::string> ResumeJob(const base::Context& ctx, const std::string& jobID);

  // Forwarded to the bandwidth manager.
  bool PrioritizeJob(const std::string& jobID);
  bool DeprioritizeJob(const std::string& jobID);
  void UpdateBandwidthConfig(int ratio, std::int64_t maxBandwidthMBps);
  void UpdateSchedules(std::vector<ScheduleRule> rules);
  void StartScheduleChecker();
  void StopScheduleChecker();
  std::string GetActiveScheduleRule() const;
  BandwidthManager& Bandwidth() { return *bw_; }

  // Replaces the result e-mail sender; an empty one sends nothing.
  void SetNotifier(Notifier notifier);

 private:
  using Pair = database::queries::TransferPair;

  // One job's run: what every step needs.
  struct Run {
    std::string jobID;
    const Pair* pair = nullptr;
    base::Context ctx;
    base::Clock::time_point start;
    bool resumed = false;
    // In place from the preflight until the scan has looked for them.
    std::shared_ptr<PlaceMarkers> markers = nullptr;
  };

  // Registration in runningJobs and with the bandwidth manager, undone on every way out.
  class Registration;
  // A pair's one running job: taken before its row is made, given back however it ends.
  class PairClaim {
   public:
    PairClaim(Engine& engine, std::string pairID);
    ~PairClaim();
    PairClaim(const PairClaim&) = delete;
    PairClaim& operator=(const PairClaim&) = delete;

   private:
    Engine& engine_;
    std::string pairID_;
  };
  // The claim of the pair, or the refusal (kind Busy) when a job of it runs already.
  base::Result<std::unique_ptr<PairClaim>> claimPair(const Pair& pair);
  // Runs body under the job's own cancellable context while the job is registered.
  void runRegistered(const base::Context& parent, const std::string& jobID,
                     const std::function<void(const base::Context&)>& body);

  void executeJob(const base::Context& ctx, const std::string& jobID, const Pair& pair);
  void executeResumeJob(const base::Context& ctx, const std::string& jobID,
                        const std::vector<database::queries::GetFailedJobFilesRow>& rows,
                        const Pair& pair);
  // The error code and message of the preflight; both empty when both sides answer.
  JobOutcome preflight(const base::Context& ctx, const Pair& pair);
  base::Result<std::pair<std::shared_ptr<protocol::Handler>, protocol::Endpoint>> openConnection(
      const base::Context& ctx, const std::string& connectionID, const std::string& path);
  // Opens both sides for the transfer; the error code and message when one side fails.
  std::expected<JobSides, JobOutcome> openSides(const base::Context& ctx, const Pair& pair);

  // The steps every run starts with: the PRE_CHECK state, the preflight, the opening of both
  // sides and the check that they are apart. On a failure the job has ended early and the
  // answer is empty.
  std::optional<JobSides> beginRun(Run& run);
  // SAME_LOCATION and its message when the sides overlap; both empty otherwise. Where their
  // paths cannot tell, markers decide, and stay in run.markers for the scan to look for.
  JobOutcome samePlace(Run& run, const JobSides& sides);
  // After the scan: whether its trees show a marker through the other side, or nothing could
  // prove the sides apart (the job has then ended early). The markers are gone either way, and
  // the pair's leftovers the trees held are deleted.
  bool markersSeenInScan(Run& run, const JobSides& sides, const ScanResult& scan);

  // Endings. Each first looks at the job's context: once cancelled, the job ends CANCELLED.
  bool endIfCancelled(const Run& run);
  void endCancelled(const Run& run);
  // An ending before the workers: FAILED (with code when given), then the failure e-mail.
  void endEarly(const Run& run, const std::string& code, const std::string& message);
  void endWithResult(const Run& run, std::int64_t total, std::int64_t skipped,
                     const PoolResult& result);
  void failJob(const base::Context& ctx, const std::string& jobID, const std::string& pairName,
               const std::string& message);
  void failJobWithCode(const base::Context& ctx, const std::string& jobID,
                       const std::string& pairName, const std::string& code,
                       const std::string& message, bool codeInEvent = true);
  void publishCompleted(const std::string& jobID, const std::string& pairName);
  void publish(const char* type, events::EventData data);
  void notify(const Run& run, std::string status, std::int64_t total, std::int64_t done,
              std::int64_t failed, std::int64_t skipped, std::int64_t bytes, std::string message);

  // Scan rows, batched in transactions. The entries' ids are set.
  void insertPendingRows(const base::Context& ctx, const std::string& jobID,
                         std::vector<FileEntry>& manifest);
  // Runs fn over slices [begin, end) of [0, n), each inside a transaction (directly on the
  // database when one cannot begin), so a large scan never holds the database for long.
  void inTransactions(const base::Context& ctx, std::size_t n,
                      const std::function<void(database::Conn&, std::size_t, std::size_t)>& fn);

  void mirrorCleanup(const base::Context& ctx, const std::string& jobID, const JobSides& sides);

  // The worker pool over the manifest, counting into the job's copied bytes.
  PoolResult runWorkers(const base::Context& ctx, const std::string& jobID, const JobSides& sides,
                        const std::vector<FileEntry>& manifest, std::string_view mode,
                        std::int64_t skipped);
  // The running job's copied-bytes counter (a fresh one when the job is not registered).
  std::shared_ptr<std::atomic<std::int64_t>> copiedCounter(const std::string& jobID) const;

  std::shared_ptr<database::Db> db_;
  database::queries::Queries queries_;
  std::shared_ptr<protocol::Registry> registry_;
  std::shared_ptr<events::Bus> eventBus_;
  config::TransferConfig* cfg_;
  std::string credentialKey_;
  // Guards runningJobs_, cancelling_, resuming_ and busyPairs_ only; never held while a job runs or
  // the database is used.
  mutable std::mutex mu_;
  // Pairs with a job that runs (or is being made): two jobs of one pair would move or
  // overwrite the same files.
  std::set<std::string, std::less<>> busyPairs_;
  std::map<std::string, base::CancelFunc, std::less<>> runningJobs_;
  // Running jobs whose cancel is under way: no longer running for a second cancel, though
  // their workers may still be winding down.
  std::set<std::string, std::less<>> cancelling_;
  // Per running job: the bytes of its finished files and of the files in progress.
  std::map<std::string, std::shared_ptr<std::atomic<std::int64_t>>, std::less<>> copied_;
  // Old job ids whose resumption is running.
  std::set<std::string, std::less<>> resuming_;
  std::shared_ptr<BandwidthManager> bw_;
  std::mutex notifyMu_;
  Notifier notifier_;
};

std::shared_ptr<Engine> NewEngine(std::shared_ptr<database::Db> db,
                                  database::queries::Queries queries,
                                  std::shared_ptr<protocol::Registry> registry,
                                  std::shared_ptr<events::Bus> eventBus,
                                  config::TransferConfig* cfg, std::string credentialKey,
                                  std::shared_ptr<BandwidthManager> bw = nullptr);

// The refusal of a start while a job of the pair runs.
std::string pairBusyText(std::string_view pairName);

// "0s", "45s", "1m30s", "2h0m5s": whole seconds, the nearest (halves away from zero).
std::string jobDuration(base::Clock::duration d);

}  // namespace varnel::transfer
