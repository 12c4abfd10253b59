#include <fmt/format.h>

#include "internal/base/random.hpp"
#include "internal/base/saturate.hpp"
#include "internal/database/queries/job_states.hpp"
#include "internal/log/log.hpp"
#include "internal/transfer/engine/engine.hpp"
#include "internal/transfer/engine/file_rows.hpp"

// Resumption: a new job over the files an ended job did not finish.
namespace varnel::transfer {

namespace q = database::queries;

namespace {

// What a resume does with one unfinished file: leave it out as complete, or copy it from
// `start`, as large and as new as `size` and `modTime` (given in `modTimeUnit`) say; the times
// are in nanoseconds, as the rows keep them.
struct Plan {
  bool complete = false;
  std::int64_t start = 0;
  std::int64_t size = 0;
  std::int64_t modTime = 0;
  std::int64_t modTimeUnit = 0;
  // Continued from an offset: the local file and change time the copy began with, as the rows
  // keep them (0: unknown); a copy from 0 takes them afresh when it opens the source.
  std::int64_t dev = 0;
  std::int64_t ino = 0;
  std::int64_t changeTime = 0;
};

// Whether the source still is the local file the row's copy began with: the same file, not
// changed since (a rewrite in place moves the change time on, also one that puts the
// modification time back). A row or a source that does not tell says nothing against it.
bool sameOpenedFile(const q::GetFailedJobFilesRow& row, const protocol::FileState& now) {
  const auto opened = fromRowFileID(row.SrcDev, row.SrcIno);
  if (opened && now.ID && *now.ID != *opened) return false;
  return row.SrcChangeTime == 0 || !now.ChangeTime || rowTime(*now.ChangeTime) == row.SrcChangeTime;
}

// What the destination holds of the file: its size (the stored offset where the handler cannot
// measure); none when the measurement failed.
std::optional<std::int64_t> destHolds(const base::Context& ctx, const JobSides& sides,
                                      const q::GetFailedJobFilesRow& row) {
  auto* sizer = dynamic_cast<protocol::FileSizer*>(sides.dst.get());
  if (sizer == nullptr) return row.ResumeOffset;
  auto size = sizer->FileSize(ctx, sides.dstEp, row.DstPath);
  if (!size) return std::nullopt;
  return *size;
}

// The source as it is now; none when it is gone, an error when it cannot be looked at.
base::Result<std::optional<protocol::FileState>> sourceNow(const base::Context& ctx,
                                                           const JobSides& sides,
                                                           const q::GetFailedJobFilesRow& row) {
  auto* stater = dynamic_cast<protocol::FileStater*>(sides.src.get());
  if (stater == nullptr) return base::fail("source cannot be looked at");
  return stater->StatFile(ctx, sides.srcEp, row.SrcPath);
}

// Only a file whose earlier write had begun (a positive stored offset) continues from what the
// destination holds, and only while the source still has the size and time it was listed with
// and, for a local source, is still the file the copy opened, unchanged since:
// anything else may hold bytes of another origin or version and is copied again from 0, as is a
// destination larger than the source; such a copy is of the source as it is now. A move's file
// whose source is gone while the destination holds its whole size was copied and deleted before
// its row was written: it is complete; one whose source is still there, unchanged, was stopped
// before its delete: it starts at its end, where only the look at the source and the delete are
// left.
Plan planResume(const base::Context& ctx, const JobSides& sides, const q::GetFailedJobFilesRow& row,
                bool move) {
  auto now = sourceNow(ctx, sides, row);
  Plan again{false, 0, row.SizeBytes, row.SrcModTime, row.SrcModTimeUnit};
  if (now && *now)
    again = {false, 0, (*now)->Size, rowTime((*now)->ModTime), (*now)->ModTimeUnit.count()};
  const bool begun = row.ResumeOffset > 0;
  if (!begun && !move) return again;
  auto have = destHolds(ctx, sides, row);
  if (!have || *have < 0 || *have > row.SizeBytes) return again;
  if (!begun && *have != row.SizeBytes) return again;
  if (*have == 0 && row.SizeBytes > 0) return again;
  if (!now) return again;
  if (!*now) return move && *have == row.SizeBytes ? Plan{.complete = true} : again;
  const protocol::FileState& src = **now;
  const protocol::StampedTime listed{fromRowTime(row.SrcModTime),
                                     std::chrono::nanoseconds(row.SrcModTimeUnit)};
  if (src.Size != row.SizeBytes || !protocol::sameModTime(listed, {src.ModTime, src.ModTimeUnit}) ||
      !sameOpenedFile(row, src))
    return again;
  if (!begun) return again;
  if (*have == row.SizeBytes && !move) return {.complete = true};
  return {false,      *have,      row.SizeBytes,    row.SrcModTime, row.SrcModTimeUnit,
          row.SrcDev, row.SrcIno, row.SrcChangeTime};
}

// The worker's entry of a planned file; its row id comes later.
FileEntry entryOf(const q::GetFailedJobFilesRow& row, const Plan& plan) {
  FileEntry entry{"",
                  row.SrcPath,
                  plan.size,
                  plan.start,
                  fromRowTime(plan.modTime),
                  std::chrono::nanoseconds(plan.modTimeUnit)};
  entry.SourceFile = fromRowFileID(plan.dev, plan.ino);
  if (plan.changeTime != 0) entry.SourceChangeTime = fromRowTime(plan.changeTime);
  return entry;
}

// Whether both sides can continue a file at an offset.
bool continuesAtOffset(const JobSides& sides) {
  return dynamic_cast<protocol::ResumableReader*>(sides.src.get()) != nullptr &&
         dynamic_cast<protocol::ResumableWriter*>(sides.dst.get()) != nullptr;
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
  if (!database::queries::jobStateCanRunAgain(job->State))
    return base::failf("job {} is {} \u2014 can only resume FAILED or CANCELLED jobs", jobID,
                       job->State);
  // A cancelled job still winding down, or a resumption of it, would copy the same files.
  ResumeGuard guard(mu_, resuming_, runningJobs_, jobID);
  if (!guard) return base::failf("job {} is still running", jobID);

  auto pair = queries_.GetTransferPair(ctx, job->PairID);
  if (!pair) return std::unexpected(pair.error().wrap("load pair"));
  auto claim = claimPair(*pair);
  if (!claim) return std::unexpected(claim.error());
  auto rows = queries_.GetFailedJobFiles(ctx, jobID);
  if (!rows) return std::unexpected(rows.error().wrap("get failed files"));
  if (rows->empty()) return base::failf("no incomplete files found in job {}", jobID);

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
  publish(events::kEventJobStarted, {{"job_id", newID}, {"pair_name", pair->Name}});
  runRegistered(ctx, newID, [&](const base::Context& jobCtx) {
    executeResumeJob(jobCtx, newID, *rows, *pair);
  });
  return newID;
}

void Engine::executeResumeJob(const base::Context& ctx, const std::string& jobID,
                              const std::vector<q::GetFailedJobFilesRow>& rows, const Pair& pair) {
  Run run{jobID, &pair, ctx, base::Clock::now(), true};
  auto sides = beginRun(run);
  if (!sides) return;

  const std::string mode = pair.Mode.empty() ? "copy" : pair.Mode;
  const bool move = mode == "move" || mode == "move_overwrite";
  const bool atOffset = continuesAtOffset(*sides);
  std::vector<FileEntry> entries;
  std::vector<q::CreateJobFileParams> newRows;
  std::int64_t remaining = 0;
  for (const auto& row : rows) {
    auto plan = planResume(ctx, *sides, row, move);
    if (plan.complete) {
      log::debug()
          .str("file", row.SrcPath)
          .integer("size", row.SizeBytes)
          .msg("resume: file already complete, skipping");
      continue;
    }
    entries.push_back(entryOf(row, plan));
    newRows.push_back({.ID = "",
                       .JobID = jobID,
                       .SrcPath = row.SrcPath,
                       .DstPath = row.DstPath,
                       .SizeBytes = plan.size,
                       .SrcModTime = plan.modTime,
                       .SrcModTimeUnit = plan.modTimeUnit,
                       .SrcDev = plan.dev,
                       .SrcIno = plan.ino,
                       .SrcChangeTime = plan.changeTime});
    // What the workers will copy: the whole file where a side cannot continue at an offset,
    // nothing of a move that has only its delete left.
    const bool onlyDelete = move && plan.start > 0 && plan.start == plan.size;
    remaining =
        base::addSaturating(remaining, plan.size - (atOffset || onlyDelete ? plan.start : 0));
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
  auto result = runWorkers(ctx, jobID, *sides, entries, mode, 0);
  endWithResult(run, files, 0, result);
}

}  // namespace varnel::transfer
