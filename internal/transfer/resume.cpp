#include <fmt/format.h>

#include "internal/base/random.hpp"
#include "internal/log/log.hpp"
#include "internal/transfer/engine.hpp"
#include "internal/transfer/file_rows.hpp"

// Resumption: a new job over the files an ended job did not finish.
namespace varnel::transfer {

namespace q = database::queries;

namespace {

// Where a resumed file starts; none when it is already complete. Only a file whose earlier
// write had begun continues from what the destination holds: anything else may hold bytes of
// another origin and is copied again from 0, as is a destination larger than the source.
std::optional<std::int64_t> resumeStart(const base::Context& ctx, protocol::Handler& dst,
                                        const protocol::Endpoint& ep,
                                        const q::GetFailedJobFilesRow& row, bool begun) {
  if (!begun) return 0;
  std::int64_t have = row.ResumeOffset;
  if (auto* sizer = dynamic_cast<protocol::FileSizer*>(&dst)) {
    // A destination that could say what it holds but did not is copied again: the stored
    // offset may only mark that the write had begun.
    auto size = sizer->FileSize(ctx, ep, row.DstPath);
    if (!size) return 0;
    have = *size;
  }
  if (have == row.SizeBytes) return std::nullopt;
  if (have > row.SizeBytes || have < 0) return 0;
  return have;
}

}  // namespace

// Marks an old job as being resumed for as long as its resumption runs.
class ResumeGuard {
 public:
  ResumeGuard(std::mutex& mu, std::set<std::string, std::less<>>& resuming,
              const std::map<std::string, base::CancelFunc, std::less<>>& running,
              std::string jobID)
      : mu_(mu), resuming_(resuming), jobID_(std::move(jobID)) {
    std::lock_guard lock(mu_);
    held_ = !running.contains(jobID_) && resuming_.insert(jobID_).second;
  }
  ~ResumeGuard() {
    if (!held_) return;
    std::lock_guard lock(mu_);
    resuming_.erase(jobID_);
  }
  ResumeGuard(const ResumeGuard&) = delete;
  ResumeGuard& operator=(const ResumeGuard&) = delete;
  explicit operator bool() const { return held_; }

 private:
  std::mutex& mu_;
  std::set<std::string, std::less<>>& resuming_;
  std::string jobID_;
  bool held_ = false;
};

base::Result<std::string> Engine::ResumeJob(const base::Context& ctx, const std::string& jobID) {
  auto job = queries_.GetJob(ctx, jobID);
  if (!job) return std::unexpected(job.error().wrapf("load job {}", jobID));
  if (job->State != "FAILED" && job->State != "CANCELLED")
    return base::failf("job {} is {} \u2014 can only resume FAILED or CANCELLED jobs", jobID,
                       job->State);
  // A cancelled job still winding down, or a resumption of it, would copy the same files.
  ResumeGuard guard(mu_, resuming_, runningJobs_, jobID);
  if (!guard) return base::failf("job {} is still running", jobID);

  auto pair = queries_.GetTransferPair(ctx, job->PairID);
  if (!pair) return std::unexpected(pair.error().wrap("load pair"));
  auto rows = queries_.GetFailedJobFiles(ctx, jobID);
  if (!rows) return std::unexpected(rows.error().wrap("get failed files"));
  if (rows->empty()) return base::failf("no incomplete files found in job {}", jobID);
  // Rows left TRANSFERRING had begun their write (a cancel or a stop caught them).
  auto transferring = queries_.ListJobFilesByStatePaginated(
      ctx, {.JobID = jobID, .State = "TRANSFERRING", .Limit = -1, .Offset = 0});
  if (!transferring) return std::unexpected(transferring.error().wrap("get failed files"));
  std::set<std::string> begun;
  for (const auto& row : *transferring)
    begun.insert(row.ID);
  for (const auto& row : *rows)
    if (row.ResumeOffset > 0) begun.insert(row.ID);

  std::string newID = base::newUUID();
  if (auto st = queries_.CreateJob(ctx, {.ID = newID, .PairID = pair->ID}); !st)
    return std::unexpected(st.error().wrap("create resume job"));
  (void)queries_.SetJobResumedFrom(ctx, {.ResumedFromJobID = jobID, .ID = newID});
  log::info()
      .str("job_id", newID)
      .str("original_job_id", jobID)
      .str("pair_name", pair->Name)
      .uinteger("files_to_retry", rows->size())
      .msg("resume job created");
  publish(events::EventJobStarted, {{"job_id", newID}, {"pair_name", pair->Name}});
  runRegistered(ctx, newID, [&](const base::Context& jobCtx) {
    executeResumeJob(jobCtx, newID, *rows, begun, *pair);
  });
  return newID;
}

void Engine::executeResumeJob(const base::Context& ctx, const std::string& jobID,
                              const std::vector<q::GetFailedJobFilesRow>& rows,
                              const std::set<std::string>& begun, const Pair& pair) {
  Run run{jobID, &pair, ctx, std::chrono::steady_clock::now(), true};
  auto sides = beginRun(run);
  if (!sides) return;

  std::vector<FileEntry> entries;
  std::vector<q::CreateJobFileParams> newRows;
  std::int64_t remaining = 0;
  for (const auto& row : rows) {
    auto start = resumeStart(ctx, *sides->dst, sides->dstEp, row, begun.contains(row.ID));
    if (!start) {
      log::debug()
          .str("file", row.SrcPath)
          .integer("size", row.SizeBytes)
          .msg("resume: file already complete, skipping");
      continue;
    }
    entries.push_back(FileEntry{"", row.SrcPath, row.SizeBytes, *start});
    newRows.push_back({.ID = "",
                       .JobID = jobID,
                       .SrcPath = row.SrcPath,
                       .DstPath = row.DstPath,
                       .SizeBytes = row.SizeBytes});
    remaining += row.SizeBytes - *start;
  }
  auto ids = newRowIDs(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    entries[i].ID = newRows[i].ID = std::move(ids[i]);
  inTransactions(ctx, newRows.size(), [&](database::Conn& c, std::size_t begin, std::size_t end) {
    insertJobFiles(c, ctx, std::span(newRows).subspan(begin, end - begin));
  });

  if (entries.empty())
    return endWithResult(run, 0, static_cast<std::int64_t>(rows.size()), PoolResult{});
  auto files = static_cast<std::int64_t>(entries.size());
  if (auto st = queries_.UpdateJobRunning(
          ctx, {.TotalFiles = {files, true}, .TotalBytes = {remaining, true}, .ID = jobID});
      !st)
    return endEarly(run, "", "failed to update running state: " + st.error().message());
  log::info()
      .str("job_id", jobID)
      .integer("files", files)
      .integer("remaining_bytes", remaining)
      .msg("resume transfer starting");
  auto result = runWorkers(ctx, jobID, *sides, entries, pair.Mode.empty() ? "copy" : pair.Mode, 0);
  endWithResult(run, files, 0, result);
}

}  // namespace varnel::transfer
