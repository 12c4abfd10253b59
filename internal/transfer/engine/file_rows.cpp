#include "internal/transfer/engine/file_rows.hpp"

#include <algorithm>

#include "internal/base/random.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/transfer/engine/test_seam.hpp"

namespace varnel::transfer {

namespace q = database::queries;

namespace {

// Rows per multi-row INSERT; the rest of a list goes one row to a statement.
constexpr std::size_t kRowsPerInsert = 64;

std::string groupedInsert(std::string_view head, std::string_view row) {
  std::string sql(head);
  for (std::size_t i = 0; i < kRowsPerInsert; ++i)
    sql.append(i == 0 ? "" : ",\n").append(row);
  return sql + "\n";
}

// Same columns and values as CreateJobFile; the time is bound once per statement, as SQLite's
// datetime('now') computed for every row cost as much as a tenth of the insert.
const std::string kCreateJobFiles = groupedInsert(
    "-- name: CreateJobFiles :exec\n"
    "INSERT INTO job_files (id, job_id, src_path, dst_path, size_bytes, src_mod_time,\n"
    "  src_mod_time_unit, src_dev, src_ino, src_change_time, state, created_at)\n"
    "VALUES ",
    "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'PENDING', ?)");

// Same columns and values as CreateJobFileSkipped, the time bound as above: both the completion
// and the creation time, which the column's default would otherwise compute per row.
const std::string kCreateJobFilesSkipped = groupedInsert(
    "-- name: CreateJobFilesSkipped :exec\n"
    "INSERT INTO job_files (id, job_id, src_path, dst_path, size_bytes, state, error_message,\n"
    "  completed_at, created_at)\n"
    "VALUES ",
    "(?, ?, ?, ?, ?, 'SKIPPED', ?, ?, ?)");

// The mark that a row's write has begun; a stored offset above it is kept.
constexpr std::string_view kMarkWriteBegun = R"(-- name: MarkJobFileWriteBegun :exec
UPDATE job_files SET resume_offset = MAX(resume_offset, 1) WHERE id = ?
)";

// UpdateJobFileTransferring and that mark in one statement.
constexpr std::string_view kTransferringBegun = R"(-- name: UpdateJobFileTransferringBegun :exec
UPDATE job_files SET state = 'TRANSFERRING', started_at = datetime('now'),
  resume_offset = MAX(resume_offset, 1)
WHERE id = ?
)";

constexpr std::string_view kSaveBaseline = R"(-- name: SaveJobFileSourceBaseline :exec
UPDATE job_files SET src_mod_time = ?, src_mod_time_unit = ? WHERE id = ?
)";

constexpr std::string_view kSaveSourceFile = R"(-- name: SaveJobFileSourceFile :exec
UPDATE job_files SET src_dev = ?, src_ino = ?, src_change_time = ? WHERE id = ?
)";

// UpdateJobFileTransferring, the write's mark (when the first value is 1) and the source file
// in one statement.
constexpr std::string_view kTransferringOpened = R"(-- name: UpdateJobFileTransferringOpened :exec
UPDATE job_files SET state = 'TRANSFERRING', started_at = datetime('now'),
  resume_offset = MAX(resume_offset, ?), src_dev = ?, src_ino = ?, src_change_time = ?
WHERE id = ?
)";

// How far back a write's mark looks for its row's TRANSFERRING change: a few per worker.
constexpr std::size_t kMergeWindow = 64;

// group(i) for each whole group of rows from i, then one(i) for each row left.
template <typename Group, typename One>
void inGroups(std::size_t n, Group group, One one) {
  std::size_t i = 0;
  for (; i + kRowsPerInsert <= n; i += kRowsPerInsert)
    group(i);
  for (; i < n; ++i)
    one(i);
}

}  // namespace

std::vector<std::string> newRowIDs(std::size_t n) {
  return base::newUUIDsAscending(n);
}

std::int64_t rowTime(base::SysTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

base::SysTime fromRowTime(std::int64_t nanos) {
  return base::SysTime(
      std::chrono::duration_cast<base::SysTime::duration>(std::chrono::nanoseconds(nanos)));
}

std::pair<std::int64_t, std::int64_t> rowFileID(const base::FileID& id) {
  return {static_cast<std::int64_t>(id.dev), static_cast<std::int64_t>(id.ino)};
}

std::optional<base::FileID> fromRowFileID(std::int64_t dev, std::int64_t ino) {
  if (ino == 0) return std::nullopt;
  return base::FileID{static_cast<std::uint64_t>(dev), static_cast<std::uint64_t>(ino)};
}

void insertJobFiles(database::Conn& c, const base::Context& ctx,
                    std::span<q::CreateJobFileParams> rows) {
  database::Args args;
  const auto one = q::Queries::On(c);
  inGroups(
      rows.size(),
      [&](std::size_t i) {
        args.clear();
        const std::string now = base::nowSQLTime();
        for (auto& r : rows.subspan(i, kRowsPerInsert)) {
          args.emplace_back(std::move(r.ID));
          args.emplace_back(std::move(r.JobID));
          args.emplace_back(std::move(r.SrcPath));
          args.emplace_back(std::move(r.DstPath));
          args.emplace_back(r.SizeBytes);
          args.emplace_back(r.SrcModTime);
          args.emplace_back(r.SrcModTimeUnit);
          args.emplace_back(r.SrcDev);
          args.emplace_back(r.SrcIno);
          args.emplace_back(r.SrcChangeTime);
          args.emplace_back(now);
        }
        (void)c.exec(ctx, kCreateJobFiles, args);
      },
      [&](std::size_t i) { (void)one.CreateJobFile(ctx, rows[i]); });
}

void insertSkippedRows(database::Conn& c, const base::Context& ctx, const std::string& jobID,
                       std::span<SkippedEntry> entries) {
  const auto ids = newRowIDs(entries.size());
  for (auto& e : entries)
    if (e.Reason.size() > base::kMaxErrorText) e.Reason = base::elideMiddle(e.Reason);
  database::Args args;
  const auto one = q::Queries::On(c);
  // The texts are bound where they lie, the path twice: nothing is copied per row.
  inGroups(
      entries.size(),
      [&](std::size_t i) {
        args.clear();
        const std::string now = base::nowSQLTime();
        for (std::size_t j = i; j < i + kRowsPerInsert; ++j) {
          const auto& e = entries[j];
          args.push_back(database::Arg::borrowed(ids[j]));
          args.push_back(database::Arg::borrowed(jobID));
          args.push_back(database::Arg::borrowed(e.RelPath));
          args.push_back(database::Arg::borrowed(e.RelPath));
          args.emplace_back(e.Size);
          args.push_back(database::Arg::borrowed(e.Reason));
          args.push_back(database::Arg::borrowed(now));  // completed
          args.push_back(database::Arg::borrowed(now));  // created
        }
        (void)c.exec(ctx, kCreateJobFilesSkipped, args);
      },
      [&](std::size_t i) {
        const auto& e = entries[i];
        (void)one.CreateJobFileSkipped(ctx, {.ID = ids[i],
                                             .JobID = jobID,
                                             .SrcPath = e.RelPath,
                                             .DstPath = e.RelPath,
                                             .SizeBytes = e.Size,
                                             .ErrorMessage = e.Reason});
      });
}

FileRowWriter::FileRowWriter(std::shared_ptr<database::Db> db, q::Queries queries,
                             base::Context jobCtx)
    : db_(std::move(db)), queries_(std::move(queries)), jobCtx_(std::move(jobCtx)) {}

void FileRowWriter::transferring(const std::string& id) {
  add({Kind::Transferring, id, {}, 0});
}

void FileRowWriter::writeBegun(const std::string& id) {
  if (id.empty() || jobCtx_.done()) return;
  if (mergeIntoTransferring(id, [](Change& c) { c.offset = 1; })) return;
  add({Kind::WriteBegun, id, {}, 0});
}

void FileRowWriter::sourceFile(const std::string& id, std::optional<base::FileID> file,
                               std::optional<base::SysTime> changeTime) {
  if (id.empty() || jobCtx_.done() || (!file && !changeTime)) return;
  const auto [dev, ino] = file ? rowFileID(*file) : std::pair<std::int64_t, std::int64_t>{};
  OpenedFile opened{dev, ino, changeTime ? rowTime(*changeTime) : 0};
  if (mergeIntoTransferring(id, [&](Change& c) { c.opened = opened; })) return;
  add({Kind::SourceFile, id, {}, 0, 0, 0, opened});
}

bool FileRowWriter::mergeIntoTransferring(const std::string& id,
                                          const std::function<void(Change&)>& merge) {
  std::lock_guard lock(mu_);
  // Not flushed yet, the waiting TRANSFERRING change may carry what came after it.
  std::size_t stop = queue_.size() > kMergeWindow ? queue_.size() - kMergeWindow : 0;
  for (std::size_t i = queue_.size(); i > stop; --i) {
    Change& c = queue_[i - 1];
    if (c.kind != Kind::Transferring || c.id != id) continue;
    merge(c);
    return true;
  }
  return false;
}

void FileRowWriter::baseline(const std::string& id, base::SysTime modTime,
                             std::chrono::nanoseconds unit) {
  add({Kind::Baseline, id, {}, 0, rowTime(modTime), unit.count()});
}

void FileRowWriter::completed(const std::string& id) {
  add({Kind::Completed, id, {}, 0});
}

void FileRowWriter::failed(const std::string& id, std::string message, std::int64_t resumeOffset) {
  add({Kind::Failed, id, base::elideMiddle(message), resumeOffset});
}

void FileRowWriter::add(Change change) {
  if (change.id.empty() || jobCtx_.done()) return;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(change));
  }
  maybeFlush();
}

void FileRowWriter::maybeFlush() {
  std::unique_lock flushing(flushMu_, std::try_to_lock);
  if (!flushing) return;  // the running flush or the next one takes this change
  {
    std::lock_guard lock(mu_);
    if (queue_.size() < kMaxBatch) return;
  }
  flushLocked();
}

void FileRowWriter::flush() {
  std::lock_guard flushing(flushMu_);
  flushLocked();
}

void FileRowWriter::flushLocked() {
#ifdef VARNEL_TEST_SEAMS
  if (seam::held(seam::kHoldRows)) return;
#endif
  std::vector<Change> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(queue_);
  }
  if (batch.empty()) return;
  // The changes were made while the job's context was live; they are written whatever it is now.
  auto ctx = base::Context::background();
  auto tx = db_->begin(ctx);
  if (!tx) {
    for (const auto& change : batch)
      write(queries_, change);
    return;
  }
  auto inTx = queries_.WithTx(**tx);
  for (const auto& change : batch)
    write(inTx, change);
  (void)(*tx)->commit();  // file-row write errors never stop a job
}

void FileRowWriter::write(const q::Queries& qs, const Change& change) const {
  auto ctx = base::Context::background();
  switch (change.kind) {
    case Kind::Transferring:
      if (change.opened)
        (void)qs.db().exec(ctx, kTransferringOpened,
                           {change.offset > 0 ? 1 : 0, change.opened->dev, change.opened->ino,
                            change.opened->changeTime, change.id});
      else if (change.offset > 0)
        (void)qs.db().exec(ctx, kTransferringBegun, {change.id});
      else
        (void)qs.UpdateJobFileTransferring(ctx, change.id);
      return;
    case Kind::WriteBegun:
      (void)qs.db().exec(ctx, kMarkWriteBegun, {change.id});
      return;
    case Kind::Baseline:
      (void)qs.db().exec(ctx, kSaveBaseline, {change.modTime, change.modTimeUnit, change.id});
      return;
    case Kind::SourceFile:
      (void)qs.db().exec(
          ctx, kSaveSourceFile,
          {change.opened->dev, change.opened->ino, change.opened->changeTime, change.id});
      return;
    case Kind::Completed:
      (void)qs.UpdateJobFileCompleted(ctx, {.FinalHash = "", .ID = change.id});
      return;
    case Kind::Failed:
      (void)qs.UpdateJobFileFailed(ctx, {.ErrorMessage = change.message, .ID = change.id});
      (void)qs.SaveJobFileResumeOffset(ctx, {.ResumeOffset = change.offset, .ID = change.id});
      return;
  }
}

}  // namespace varnel::transfer
