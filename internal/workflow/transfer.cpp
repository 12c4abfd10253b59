#include <chrono>

#include <fmt/format.h>

#include "internal/base/timefmt.hpp"
#include "internal/database/queries/job_states.hpp"
#include "internal/workflow/config.hpp"
#include "internal/workflow/handlers.hpp"

namespace varnel::workflow {

namespace {

constexpr auto kPollInterval = std::chrono::seconds(2);
// A job row that cannot be read this many times in a row is given up on, instead of polling
// until the run's deadline.
constexpr int kMaxFailedReads = 5;

constexpr std::string_view kGetJobState = "SELECT state FROM jobs WHERE id = ?";
constexpr std::string_view kGetJobCounters =
    "SELECT total_files, done_files, failed_files, skipped_files, total_bytes, done_bytes "
    "FROM jobs WHERE id = ?";

// Rounded half away from zero to whole seconds: 0s, 45s, 2m5s, 1h0m3s.
std::string wholeSeconds(std::chrono::nanoseconds d) {
  using std::chrono::seconds;
  constexpr auto half = std::chrono::milliseconds(500);
  auto s = d >= d.zero() ? std::chrono::floor<seconds>(d + half)
                         : -std::chrono::floor<seconds>(-d + half);
  return base::formatDuration(s);
}

}  // namespace

struct TransferHandler::Counters {
  std::int64_t filesTotal = 0, filesDone = 0, filesFailed = 0, filesSkipped = 0;
  std::int64_t bytesTotal = 0, bytesDone = 0;
};

base::Status TransferHandler::Validate(std::string_view raw) const {
  if (NodeConfig::parse(raw).get("pair_id").empty()) return base::fail("pair_id is required");
  return {};
}

base::Result<std::string> TransferHandler::getJobState(const base::Context& ctx,
                                                       const std::string& jobID) const {
  std::string state;
  VN_TRY(deps_.DB->queryOne(ctx, kGetJobState, {jobID}, [&](const database::Row& row) {
    state = row.getText(0);
    return base::Status{};
  }));
  return state;
}

base::Result<TransferHandler::Counters> TransferHandler::readCounters(
    const base::Context& ctx, const std::string& jobID) const {
  Counters c;
  VN_TRY(deps_.DB->queryOne(ctx, kGetJobCounters, {jobID}, [&](const database::Row& row) {
    // NULL reads as 0.
    c = {row.getInt(0), row.getInt(1), row.getInt(2), row.getInt(3), row.getInt(4), row.getInt(5)};
    return base::Status{};
  }));
  return c;
}

// Polls the job row until it shows a final state or the run's context ends.
base::Result<std::string> TransferHandler::waitForEnd(const base::Context& ctx,
                                                      const std::string& jobID) const {
  int failedReads = 0;
  for (;;) {
    VN_TRY(deps_.Time.Sleep(ctx, kPollInterval));
    auto state = getJobState(ctx, jobID);
    if (!state) {
      if (++failedReads >= kMaxFailedReads)
        return base::fail(state.error().wrap("failed to read job state"));
      continue;
    }
    failedReads = 0;
    if (database::queries::jobStateIsFinal(*state)) return state;
  }
}

NodeResult TransferHandler::Execute(const base::Context& ctx, const NodeInput& input) const {
  auto pairID = NodeConfig::parse(input.Config).get("pair_id");
  if (pairID.empty())
    return NodeResult::failed(base::Error("pair_id is required in transfer config"));
  auto started = deps_.Time.Now();
  auto jobID = deps_.Engine->RunJob(ctx, pairID);
  if (!jobID) return NodeResult::failed(jobID.error().wrap("failed to start transfer"));
  auto state = waitForEnd(ctx, *jobID);
  if (!state) return NodeResult::failed(state.error());
  auto finished = deps_.Time.Now();

  bool completed = *state == database::queries::kJobCompleted;
  auto jobError = base::Error(fmt::format("transfer {}: {}", *jobID, *state));
  auto counters = readCounters(ctx, *jobID);
  if (!counters)
    return NodeResult::failed(completed ? counters.error().wrap("failed to read job results")
                                        : jobError);

  NodeOutput out;
  out.Vars["transfer.job_id"] = *jobID;
  out.Vars["transfer.status"] = std::string(completed ? "success" : "failed");
  out.Vars["transfer.files_total"] = counters->filesTotal;
  out.Vars["transfer.files_done"] = counters->filesDone;
  out.Vars["transfer.files_failed"] = counters->filesFailed;
  out.Vars["transfer.files_skipped"] = counters->filesSkipped;
  out.Vars["transfer.bytes_total"] = counters->bytesTotal;
  out.Vars["transfer.bytes_done"] = counters->bytesDone;
  out.Vars["transfer.started_at"] = base::formatRFC3339(started, /*utc=*/true);
  out.Vars["transfer.finished_at"] = base::formatRFC3339(finished, /*utc=*/true);
  out.Vars["transfer.duration"] = wholeSeconds(finished - started);
  if (completed) return NodeResult::ok(std::move(out));
  return NodeResult::failed(jobError, std::move(out));
}

}  // namespace varnel::workflow
