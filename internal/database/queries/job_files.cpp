/*
 * Tracks each file of a job through its states in the job_files table. A file is inserted as
 * PENDING or directly as SKIPPED, turns TRANSFERRING when its copy starts, and ends as DONE or
 * FAILED. The saved resume offset and the source's recorded identity let a later resume pick up
 * the unfinished files. The methods only bind arguments by position and hand the SQL to shared
 * helpers, so the rules about states live in the statements.
 */
#include "internal/database/queries/job_files.hpp"

#include "internal/database/queries/record_impl.hpp"

namespace varnel::database::queries {

// The two list rows share one field list but are separate types, each needing its own
// implementation.
VN_RECORD_IMPL(ListJobFilesPaginatedRow, VN_LIST_JOB_FILES_ROW_FIELDS)
VN_RECORD_IMPL(ListJobFilesByStatePaginatedRow, VN_LIST_JOB_FILES_ROW_FIELDS)
VN_RECORD_IMPL(GetFailedJobFilesRow, VN_GET_FAILED_JOB_FILES_ROW_FIELDS)

namespace {

// The state is a literal, so the ten arguments fill the columns from id to src_change_time and a
// new row cannot start in another state.
constexpr std::string_view kCreateJobFile = R"(-- name: CreateJobFile :exec
INSERT INTO job_files (id, job_id, src_path, dst_path, size_bytes, src_mod_time,
  src_mod_time_unit, src_dev, src_ino, src_change_time, state, created_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'PENDING', datetime('now'))
)";

// The row is inserted already finished: completed_at is set at once and the reason for skipping
// goes into error_message.
constexpr std::string_view kCreateJobFileSkipped = R"(-- name: CreateJobFileSkipped :exec
INSERT INTO job_files (id, job_id, src_path, dst_path, size_bytes, state, error_message,
  completed_at)
VALUES (?, ?, ?, ?, ?, 'SKIPPED', ?, datetime('now'))
)";

// Matches by id alone, whatever the current state, so a file copied again on a resume gets a new
// started_at.
constexpr std::string_view kUpdateJobFileTransferring =
    R"(-- name: UpdateJobFileTransferring :exec
UPDATE job_files SET state = 'TRANSFERRING', started_at = datetime('now') WHERE id = ?
)";

constexpr std::string_view kUpdateJobFileCompleted = R"(-- name: UpdateJobFileCompleted :exec
UPDATE job_files SET state = 'DONE', final_hash = ?, completed_at = datetime('now') WHERE id = ?
)";

// Leaves resume_offset untouched, so a failed file keeps the point its copy had reached.
constexpr std::string_view kUpdateJobFileFailed = R"(-- name: UpdateJobFileFailed :exec
UPDATE job_files SET state = 'FAILED', error_message = ?, completed_at = datetime('now')
WHERE id = ?
)";

// The rows a stopped process left mid-copy in a job it left unfinished. A row turns
// TRANSFERRING before its destination is opened, so only a positive resume offset (written
// once the write took the source's bytes) says the write had begun; a resume then measures
// the destination for where to go on.
constexpr std::string_view kFailInterruptedJobFiles = R"(-- name: FailInterruptedJobFiles :execrows
UPDATE job_files SET state = 'FAILED', error_message = ?, completed_at = datetime('now')
WHERE state = 'TRANSFERRING' AND job_id IN (
  SELECT id FROM jobs WHERE state IN ('PENDING', 'QUEUED', 'PRE_CHECK', 'RUNNING', 'RETRYING'))
)";

// Changes neither state nor timestamps, so it can run while the file is TRANSFERRING.
constexpr std::string_view kSaveJobFileResumeOffset = R"(-- name: SaveJobFileResumeOffset :exec
UPDATE job_files SET resume_offset = ? WHERE id = ?
)";

// Wider than its name: PENDING files that never started and TRANSFERRING ones are returned along
// with FAILED. The source's times, device and inode come along with the offset as they were
// recorded at creation.
constexpr std::string_view kGetFailedJobFiles = R"(-- name: GetFailedJobFiles :many
SELECT id, src_path, dst_path, size_bytes, resume_offset, src_mod_time, src_mod_time_unit,
  src_dev, src_ino, src_change_time
FROM job_files
WHERE job_id = ? AND state != 'DONE' AND state != 'SKIPPED'
ORDER BY src_path
)";

constexpr std::string_view kCountJobFilesByJob = R"(-- name: CountJobFilesByJob :one
SELECT COUNT(*) FROM job_files WHERE job_id = ?
)";

constexpr std::string_view kCountJobFilesByJobState = R"(-- name: CountJobFilesByJobState :one
SELECT COUNT(*) FROM job_files WHERE job_id = ? AND state = ?
)";

// A macro rather than a constant, because adjacent string literals join at compile time and both
// list statements can then share the columns. COALESCE turns the NULLs of a file that has not
// started or finished into empty strings, as the record's fields are plain std::string. Column
// order follows VN_LIST_JOB_FILES_ROW_FIELDS.
#define VN_JOB_FILE_LIST_SELECT                                                               \
  "SELECT id, job_id, src_path, dst_path, size_bytes, state,\n"                               \
  "  COALESCE(chunk_hash, '') AS chunk_hash, COALESCE(final_hash, '') AS final_hash,\n"       \
  "  COALESCE(error_message, '') AS error_message, COALESCE(started_at, '') AS started_at,\n" \
  "  COALESCE(completed_at, '') AS completed_at\n"                                            \
  "FROM job_files\n"

// The newline after the name line is required: without it the SELECT would become part of the "--"
// comment. Sorting by path keeps pages consistent between calls; a limit of 50 with an offset of
// 100 returns the 101st to 150th files.
constexpr std::string_view kListJobFilesPaginated =
    "-- name: ListJobFilesPaginated :many\n" VN_JOB_FILE_LIST_SELECT
    "WHERE job_id = ?\n"
    "ORDER BY src_path LIMIT ? OFFSET ?\n";

// The offset counts only files in the given state, so paging shifts when files change state
// between calls.
constexpr std::string_view kListJobFilesByStatePaginated =
    "-- name: ListJobFilesByStatePaginated :many\n" VN_JOB_FILE_LIST_SELECT
    "WHERE job_id = ? AND state = ?\n"
    "ORDER BY src_path LIMIT ? OFFSET ?\n";

#undef VN_JOB_FILE_LIST_SELECT

// Removes the job's files in every state, and their resume offsets with them.
constexpr std::string_view kDeleteJobFilesByJob = R"(-- name: DeleteJobFilesByJob :exec
DELETE FROM job_files WHERE job_id = ?
)";

}  // namespace

base::Status JobFileQueries::CreateJobFile(const base::Context& ctx,
                                           const CreateJobFileParams& arg) const {
  // The order must match the column list of the INSERT; several neighbours have the same type, so
  // a swap would compile and store wrong values.
  return runExec(db(), ctx, kCreateJobFile,
                 {arg.ID, arg.JobID, arg.SrcPath, arg.DstPath, arg.SizeBytes, arg.SrcModTime,
                  arg.SrcModTimeUnit, arg.SrcDev, arg.SrcIno, arg.SrcChangeTime});
}

base::Status JobFileQueries::CreateJobFileSkipped(const base::Context& ctx,
                                                  const CreateJobFileSkippedParams& arg) const {
  return runExec(db(), ctx, kCreateJobFileSkipped,
                 {arg.ID, arg.JobID, arg.SrcPath, arg.DstPath, arg.SizeBytes, arg.ErrorMessage});
}

base::Status JobFileQueries::UpdateJobFileTransferring(const base::Context& ctx,
                                                       std::string_view id) const {
  return runExec(db(), ctx, kUpdateJobFileTransferring, {id});
}

base::Status JobFileQueries::UpdateJobFileCompleted(const base::Context& ctx,
                                                    const UpdateJobFileCompletedParams& arg) const {
  // The hash comes before the ID because SET precedes WHERE in the statement.
  return runExec(db(), ctx, kUpdateJobFileCompleted, {arg.FinalHash, arg.ID});
}

base::Status JobFileQueries::UpdateJobFileFailed(const base::Context& ctx,
                                                 const UpdateJobFileFailedParams& arg) const {
  return runExec(db(), ctx, kUpdateJobFileFailed, {arg.ErrorMessage, arg.ID});
}

base::Status JobFileQueries::SaveJobFileResumeOffset(
    const base::Context& ctx, const SaveJobFileResumeOffsetParams& arg) const {
  return runExec(db(), ctx, kSaveJobFileResumeOffset, {arg.ResumeOffset, arg.ID});
}

base::Result<std::int64_t> JobFileQueries::FailInterruptedJobFiles(
    const base::Context& ctx, std::string_view errorMessage) const {
  // Calls exec directly, since the caller needs the number of changed rows and runExec returns
  // only a status.
  return db().exec(ctx, kFailInterruptedJobFiles, {errorMessage});
}

base::Result<std::vector<GetFailedJobFilesRow>> JobFileQueries::GetFailedJobFiles(
    const base::Context& ctx, std::string_view jobID) const {
  return runMany<GetFailedJobFilesRow>(db(), ctx, kGetFailedJobFiles, {jobID});
}

base::Result<std::int64_t> JobFileQueries::CountJobFilesByJob(const base::Context& ctx,
                                                              std::string_view jobID) const {
  // COUNT(*) yields a row even when nothing matches, so a job without files gives 0, not a NoRows
  // error.
  return runOneInt(db(), ctx, kCountJobFilesByJob, {jobID});
}

base::Result<std::int64_t> JobFileQueries::CountJobFilesByJobState(
    const base::Context& ctx, const CountJobFilesByJobStateParams& arg) const {
  // The state is compared as exact text, so it must be spelled as stored, such as "DONE"; another
  // spelling counts 0.
  return runOneInt(db(), ctx, kCountJobFilesByJobState, {arg.JobID, arg.State});
}

base::Result<std::vector<ListJobFilesPaginatedRow>> JobFileQueries::ListJobFilesPaginated(
    const base::Context& ctx, const ListJobFilesPaginatedParams& arg) const {
  // Limit is bound before Offset, as in the SQL; both are integers, so a swap would go unnoticed
  // by the compiler.
  return runMany<ListJobFilesPaginatedRow>(db(), ctx, kListJobFilesPaginated,
                                           {arg.JobID, arg.Limit, arg.Offset});
}

base::Result<std::vector<ListJobFilesByStatePaginatedRow>>
JobFileQueries::ListJobFilesByStatePaginated(const base::Context& ctx,
                                             const ListJobFilesByStatePaginatedParams& arg) const {
  return runMany<ListJobFilesByStatePaginatedRow>(db(), ctx, kListJobFilesByStatePaginated,
                                                  {arg.JobID, arg.State, arg.Limit, arg.Offset});
}

base::Status JobFileQueries::DeleteJobFilesByJob(const base::Context& ctx,
                                                 std::string_view jobID) const {
  return runExec(db(), ctx, kDeleteJobFilesByJob, {jobID});
}

}  // namespace varnel::database::queries
