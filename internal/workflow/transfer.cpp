/*
 * Runs a transfer pair as one step of a workflow and turns the job's outcome into run variables.
 * Execute starts the job through the engine, waits in waitForEnd until the job's row shows a final
 * state, then reads the counters. The state in the row, not the engine's return, decides between
 * success and failure. A job that ended in another final state gives an error together with the
 * full set of variables.
 */
#include <chrono>

#include <fmt/format.h>

#include "internal/base/timefmt.hpp"
#include "internal/database/queries/job_states.hpp"
#include "internal/database/queries/queries.hpp"
#include "internal/workflow/config.hpp"
#include "internal/workflow/handlers.hpp"

namespace varnel::workflow {

namespace {

// Waited before each read of the job row, the first included.
constexpr auto kPollInterval = std::chrono::seconds(2);
// A job row that cannot be read this many times in a row is given up on, instead of polling
// until the run's deadline.
constexpr int kMaxFailedReads = 5;

}  // namespace

base::Status TransferHandler::Validate(std::string_view raw) const {
  if (NodeConfig::parse(raw).get("pair_id").empty()) return base::fail("pair_id is required");
  return {};
}

// Polls the job row until it shows a final state or the run's context ends.
base::Result<std::string> TransferHandler::waitForEnd(const base::Context& ctx,
                                                      const std::string& jobID) const {
  int failedReads = 0;
  for (;;) {
    // The wait comes first, so even a job that has already ended costs one interval; a cancelled
    // run leaves the loop here.
    VN_TRY(deps_.Time.Sleep(ctx, kPollInterval));
    auto state = database::queries::Queries::On(*deps_.DB).GetJobState(ctx, jobID);
    if (!state) {
      // The fifth failure in a row gives up, after about 5 * 2 = 10 seconds of waiting; a good
      // read in between starts the count again.
      if (++failedReads >= kMaxFailedReads)
        return base::fail(state.error().wrap("failed to read job state"));
      continue;
    }
    failedReads = 0;
    if (database::queries::jobStateIsFinal(*state)) return state;
  }
}

NodeResult TransferHandler::Execute(const base::Context& ctx, const NodeInput& input) const {
  // The id is used as configured; no template placeholders are filled in.
  auto pairID = NodeConfig::parse(input.Config).get("pair_id");
  if (pairID.empty())
    return NodeResult::failed(base::Error("pair_id is required in transfer config"));
  auto started = deps_.Time.Now();
  auto jobID = deps_.Engine->RunJob(ctx, pairID);
  if (!jobID) return NodeResult::failed(jobID.error().wrap("failed to start transfer"));
  auto state = waitForEnd(ctx, *jobID);
  if (!state) return NodeResult::failed(state.error());
  // Read once the final state has been seen, so the duration includes the polling wait and not
  // just the job's own time.
  auto finished = deps_.Time.Now();

  bool completed = *state == database::queries::kJobCompleted;
  // Built before the counters are read because it is also the answer if that read fails: a failed
  // job is reported as such, and the read error shows only for a completed one.
  auto jobError = base::Error(fmt::format("transfer {}: {}", *jobID, *state));
  // NULL counters read as 0.
  auto counters = database::queries::Queries::On(*deps_.DB).GetJobCounters(ctx, *jobID);
  if (!counters)
    return NodeResult::failed(completed ? counters.error().wrap("failed to read job results")
                                        : jobError);

  NodeOutput out;
  out.Vars["transfer.job_id"] = *jobID;
  out.Vars["transfer.status"] = std::string(completed ? "success" : "failed");
  out.Vars["transfer.files_total"] = counters->TotalFiles;
  out.Vars["transfer.files_done"] = counters->DoneFiles;
  out.Vars["transfer.files_failed"] = counters->FailedFiles;
  out.Vars["transfer.files_skipped"] = counters->SkippedFiles;
  out.Vars["transfer.bytes_total"] = counters->TotalBytes;
  out.Vars["transfer.bytes_done"] = counters->DoneBytes;
  out.Vars["transfer.started_at"] = base::formatRFC3339(started, /*utc=*/true);
  out.Vars["transfer.finished_at"] = base::formatRFC3339(finished, /*utc=*/true);
  out.Vars["transfer.duration"] =
      base::formatWholeSeconds(finished - started, base::SecondsRounding::Nearest);
  if (completed) return NodeResult::ok(std::move(out));
  return NodeResult::failed(jobError, std::move(out));
}

}  // namespace varnel::workflow
