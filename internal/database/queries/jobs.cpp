/*
 * Holds the SQL text of the jobs table's statements and the thin methods that bind parameters to
 * it and run it. A call passes its arguments, in the order of the question marks, to a helper that
 * returns a status, one value, one row or a list of rows. Rows are shaped by the field lists in
 * jobs.hpp, so a changed column list has to change there too. The update statements set the state
 * they are named for without checking the current one, except for the cancel and the
 * interrupted-jobs statement, which filter on it.
 */
#include "internal/database/queries/jobs.hpp"

#include "internal/database/queries/record_impl.hpp"

namespace varnel::database::queries {

// Each record is expanded here with the same field list that declares it in jobs.hpp; the two must
// stay paired. Two list types share one field list because their queries select the same columns.
VN_RECORD_IMPL(GetJobRow, VN_GET_JOB_ROW_FIELDS)
VN_RECORD_IMPL(GetJobCountersRow, VN_GET_JOB_COUNTERS_ROW_FIELDS)
VN_RECORD_IMPL(ListJobsPaginatedRow, VN_LIST_JOBS_ROW_FIELDS)
VN_RECORD_IMPL(ListJobsByStateRow, VN_LIST_JOBS_ROW_FIELDS)
VN_RECORD_IMPL(ListRecentJobsRow, VN_LIST_RECENT_JOBS_ROW_FIELDS)

namespace {

// A COUNT without GROUP BY returns one row even for an empty table, so no jobs gives 0 and not a
// missing row.
constexpr std::string_view kCountAllJobs = R"(-- name: CountAllJobs :one
SELECT COUNT(*) FROM jobs
)";

constexpr std::string_view kCountCompletedJobs = R"(-- name: CountCompletedJobs :one
SELECT COUNT(*) FROM jobs WHERE state = 'COMPLETED'
)";

constexpr std::string_view kCountFailedJobs = R"(-- name: CountFailedJobs :one
SELECT COUNT(*) FROM jobs WHERE state = 'FAILED'
)";

// The comparison is case-sensitive: 'running' counts 0 even when RUNNING jobs exist.
constexpr std::string_view kCountJobsByState = R"(-- name: CountJobsByState :one
SELECT COUNT(*) FROM jobs WHERE state = ?
)";

// Columns not named here take the table's defaults. SQLite keeps 'now' fixed within one step of a
// statement, so created_at and updated_at start out equal.
constexpr std::string_view kCreateJob = R"(-- name: CreateJob :exec
INSERT INTO jobs (id, pair_id, state, created_at, updated_at)
VALUES (?, ?, 'PENDING', datetime('now'), datetime('now'))
)";

// COALESCE turns NULL into the empty text or 0 that the plain string and integer fields expect.
// The six counters are selected bare because their fields can hold NULL. Each alias restores the
// column name, which an expression would otherwise not reliably have.
constexpr std::string_view kGetJob = R"(-- name: GetJob :one
SELECT id, pair_id, state, priority, prioritized, attempt, max_attempts,
  total_files, done_files, total_bytes, done_bytes, skipped_files, failed_files,
  COALESCE(started_at, '') AS started_at, COALESCE(completed_at, '') AS completed_at,
  COALESCE(eta_seconds, 0) AS eta_seconds, COALESCE(error_code, '') AS error_code,
  COALESCE(error_message, '') AS error_message, COALESCE(last_error_at, '') AS last_error_at,
  COALESCE(worker_id, '') AS worker_id, COALESCE(locked_at, '') AS locked_at,
  created_at, updated_at
FROM jobs WHERE id = ?
)";

constexpr std::string_view kGetJobState = R"(-- name: GetJobState :one
SELECT state FROM jobs WHERE id = ?
)";

// Here failed_files comes before skipped_files, the reverse of the order in GetJob and in the
// progress updates. The order matches the counters field list in jobs.hpp.
constexpr std::string_view kGetJobCounters = R"(-- name: GetJobCounters :one
SELECT total_files, done_files, failed_files, skipped_files, total_bytes, done_bytes
FROM jobs WHERE id = ?
)";

// The lists share their columns; PRIORITIZED is "j.prioritized," or nothing. Jobs of one
// second keep their insertion order (rowid), so pages neither overlap nor skip rows.
#define VN_JOB_LIST_SELECT(PRIORITIZED, MISSING_PAIR)                            \
  "SELECT j.id, j.pair_id, COALESCE(tp.name, '" MISSING_PAIR                     \
  "') AS pair_name, j.state,\n"                                                  \
  "  j.priority, " PRIORITIZED                                                   \
  "j.attempt, j.max_attempts, j.total_files, j.done_files,\n"                    \
  "  j.total_bytes, j.done_bytes, j.skipped_files, j.failed_files,\n"            \
  "  COALESCE(j.error_message, '') AS error_message,\n"                          \
  "  COALESCE(j.started_at, '') AS started_at,\n"                                \
  "  COALESCE(j.completed_at, '') AS completed_at, j.created_at, j.updated_at\n" \
  "FROM jobs j\n"                                                                \
  "LEFT JOIN transfer_pairs tp ON tp.id = j.pair_id\n"
// Offsets count from the newest row, so a job inserted between two page reads shifts the rest by
// one: with pages of 25, the last row of the first page appears again as the first row of the
// second.
#define VN_JOB_LIST_ORDER "ORDER BY j.created_at DESC, j.rowid DESC\n"

// The macro arguments must be string literals, since the text is joined at compile time. The LEFT
// JOIN keeps a job whose pair row is gone, and the second argument then stands in for the pair's
// name.
constexpr std::string_view kListJobsPaginated =
    "-- name: ListJobsPaginated :many\n" VN_JOB_LIST_SELECT("j.prioritized, ", "Deleted Job")
        VN_JOB_LIST_ORDER "LIMIT ? OFFSET ?\n";

// The filter has to sit between the join and the ORDER BY, which is why the select and the order
// are separate macros. Parameters bind as state, limit, offset.
constexpr std::string_view kListJobsByState = "-- name: ListJobsByState :many\n" VN_JOB_LIST_SELECT(
    "j.prioritized, ", "Deleted Job") "WHERE j.state = ?\n" VN_JOB_LIST_ORDER "LIMIT ? OFFSET ?\n";

// The empty first argument drops the prioritized column, which ListRecentJobsRow has no field for.
// The fallback name also differs from the one in the paged lists.
constexpr std::string_view kListRecentJobs = "-- name: ListRecentJobs :many\n" VN_JOB_LIST_SELECT(
    "", "(deleted pair)") VN_JOB_LIST_ORDER "LIMIT ?\n";

#undef VN_JOB_LIST_SELECT
#undef VN_JOB_LIST_ORDER

constexpr std::string_view kSetJobResumedFrom = R"(-- name: SetJobResumedFrom :exec
UPDATE jobs SET resumed_from_job_id = ?, updated_at = datetime('now') WHERE id = ?
)";

// Sets started_at on each call, so repeating it for the same job moves the start time.
constexpr std::string_view kUpdateJobPreCheck = R"(-- name: UpdateJobPreCheck :exec
UPDATE jobs SET state = 'PRE_CHECK', started_at = datetime('now'), updated_at = datetime('now')
WHERE id = ?
)";

// Leaves the state alone, so the skipped count can be stored during the pre-check, before the
// totals are known.
constexpr std::string_view kUpdateJobSkippedFiles = R"(-- name: UpdateJobSkippedFiles :exec
UPDATE jobs SET skipped_files = ?, updated_at = datetime('now') WHERE id = ?
)";

// Stores the totals and keeps started_at and skipped_files as they are. A job with 4 skipped files
// recorded earlier still has 4 after this.
constexpr std::string_view kUpdateJobRunning = R"(-- name: UpdateJobRunning :exec
UPDATE jobs SET state = 'RUNNING', total_files = ?, total_bytes = ?, updated_at = datetime('now')
WHERE id = ?
)";

// Sets absolute values and adds nothing: a stored skipped count of 4 followed by a call with 5
// gives 5, not 9. The caller has to pass running totals.
constexpr std::string_view kUpdateJobProgress = R"(-- name: UpdateJobProgress :exec
UPDATE jobs SET done_files = ?, skipped_files = ?, failed_files = ?, done_bytes = ?,
  updated_at = datetime('now')
WHERE id = ?
)";

// The final counters and the state change in one statement, so no reader sees COMPLETED beside the
// last progress values.
constexpr std::string_view kUpdateJobCompleted = R"(-- name: UpdateJobCompleted :exec
UPDATE jobs SET state = 'COMPLETED', done_files = ?, skipped_files = ?, failed_files = ?,
  done_bytes = ?, completed_at = datetime('now'), updated_at = datetime('now')
WHERE id = ?
)";

// Does not touch error_code, so a code stored earlier survives beside the newer message.
constexpr std::string_view kUpdateJobFailed = R"(-- name: UpdateJobFailed :exec
UPDATE jobs SET state = 'FAILED', error_message = ?, completed_at = datetime('now'),
  updated_at = datetime('now')
WHERE id = ?
)";

constexpr std::string_view kUpdateJobFailedWithCode = R"(-- name: UpdateJobFailedWithCode :exec
UPDATE jobs SET state = 'FAILED', error_code = ?, error_message = ?,
  completed_at = datetime('now'), updated_at = datetime('now')
WHERE id = ?
)";

// Every state a running job passes through; a stopped process can leave a job in any of them.
constexpr std::string_view kFailInterruptedJobs = R"(-- name: FailInterruptedJobs :execrows
UPDATE jobs SET state = 'FAILED', error_code = ?, error_message = ?,
  completed_at = datetime('now'), updated_at = datetime('now')
WHERE state IN ('PENDING', 'QUEUED', 'PRE_CHECK', 'RUNNING', 'RETRYING')
)";

// A cancel that races the job's end must not rewrite the outcome.
constexpr std::string_view kUpdateJobCancelled = R"(-- name: UpdateJobCancelled :exec
UPDATE jobs SET state = 'CANCELLED', completed_at = datetime('now'), updated_at = datetime('now')
WHERE id = ? AND state NOT IN ('COMPLETED', 'FAILED', 'CANCELLED')
)";

// Writes the prioritized column only; the separate priority number keeps its value.
constexpr std::string_view kUpdateJobPrioritized = R"(-- name: UpdateJobPrioritized :exec
UPDATE jobs SET prioritized = ?, updated_at = datetime('now') WHERE id = ?
)";

constexpr std::string_view kDeleteJob = R"(-- name: DeleteJob :exec
DELETE FROM jobs WHERE id = ?
)";

// Despite its name this removes only file rows. It finds them through the jobs' state, so it has
// to run before DeleteCompletedJobsMain; once those jobs are gone, the subquery matches nothing.
constexpr std::string_view kDeleteCompletedJobs = R"(-- name: DeleteCompletedJobs :exec
DELETE FROM job_files WHERE job_id IN (SELECT id FROM jobs WHERE state = 'COMPLETED')
)";

constexpr std::string_view kDeleteCompletedJobsMain = R"(-- name: DeleteCompletedJobsMain :exec
DELETE FROM jobs WHERE state = 'COMPLETED'
)";

// The same pairing for FAILED jobs: file rows first, while the subquery can still find their jobs.
// CANCELLED jobs are not covered.
constexpr std::string_view kDeleteFailedJobs = R"(-- name: DeleteFailedJobs :exec
DELETE FROM job_files WHERE job_id IN (SELECT id FROM jobs WHERE state = 'FAILED')
)";

constexpr std::string_view kDeleteFailedJobsMain = R"(-- name: DeleteFailedJobsMain :exec
DELETE FROM jobs WHERE state = 'FAILED'
)";

// These three states are the ones marked final in VN_JOB_STATES. A PAUSED job is not among them
// and keeps its rows. A new final state has to be added both here and in DeleteFinishedJobs.
constexpr std::string_view kDeleteFinishedJobFiles = R"(-- name: DeleteFinishedJobFiles :exec
DELETE FROM job_files
WHERE job_id IN (SELECT id FROM jobs WHERE state IN ('COMPLETED', 'FAILED', 'CANCELLED'))
)";

constexpr std::string_view kDeleteFinishedJobs = R"(-- name: DeleteFinishedJobs :exec
DELETE FROM jobs WHERE state IN ('COMPLETED', 'FAILED', 'CANCELLED')
)";

}  // namespace

base::Result<std::int64_t> JobQueries::CountAllJobs(const base::Context& ctx) const {
  return runOneInt(db(), ctx, kCountAllJobs, {});
}

base::Result<std::int64_t> JobQueries::CountCompletedJobs(const base::Context& ctx) const {
  return runOneInt(db(), ctx, kCountCompletedJobs, {});
}

base::Result<std::int64_t> JobQueries::CountFailedJobs(const base::Context& ctx) const {
  return runOneInt(db(), ctx, kCountFailedJobs, {});
}

base::Result<std::int64_t> JobQueries::CountJobsByState(const base::Context& ctx,
                                                        std::string_view state) const {
  return runOneInt(db(), ctx, kCountJobsByState, {state});
}

// A pair id with no row in transfer_pairs breaks the foreign key and comes back as a failed
// status.
base::Status JobQueries::CreateJob(const base::Context& ctx, const CreateJobParams& arg) const {
  return runExec(db(), ctx, kCreateJob, {arg.ID, arg.PairID});
}

// An unknown id is an error of kind NoRows, not an empty record.
base::Result<GetJobRow> JobQueries::GetJob(const base::Context& ctx, std::string_view id) const {
  return runOne<GetJobRow>(db(), ctx, kGetJob, {id});
}

base::Result<std::string> JobQueries::GetJobState(const base::Context& ctx,
                                                  std::string_view id) const {
  return runOneText(db(), ctx, kGetJobState, {id});
}

base::Result<GetJobCountersRow> JobQueries::GetJobCounters(const base::Context& ctx,
                                                           std::string_view id) const {
  return runOne<GetJobCountersRow>(db(), ctx, kGetJobCounters, {id});
}

// The values follow the placeholders, limit before offset. Both are integers, so swapping them
// would compile and return the wrong page.
base::Result<std::vector<ListJobsPaginatedRow>> JobQueries::ListJobsPaginated(
    const base::Context& ctx, const ListJobsPaginatedParams& arg) const {
  return runMany<ListJobsPaginatedRow>(db(), ctx, kListJobsPaginated, {arg.Limit, arg.Offset});
}

base::Result<std::vector<ListJobsByStateRow>> JobQueries::ListJobsByState(
    const base::Context& ctx, const ListJobsByStateParams& arg) const {
  return runMany<ListJobsByStateRow>(db(), ctx, kListJobsByState,
                                     {arg.State, arg.Limit, arg.Offset});
}

base::Result<std::vector<ListRecentJobsRow>> JobQueries::ListRecentJobs(const base::Context& ctx,
                                                                        std::int64_t limit) const {
  return runMany<ListRecentJobsRow>(db(), ctx, kListRecentJobs, {limit});
}

base::Status JobQueries::SetJobResumedFrom(const base::Context& ctx,
                                           const SetJobResumedFromParams& arg) const {
  return runExec(db(), ctx, kSetJobResumedFrom, {arg.ResumedFromJobID, arg.ID});
}

// An id that matches no job is still a success; this holds for the cancel and the delete by id as
// well.
base::Status JobQueries::UpdateJobPreCheck(const base::Context& ctx, std::string_view id) const {
  return runExec(db(), ctx, kUpdateJobPreCheck, {id});
}

base::Status JobQueries::UpdateJobSkippedFiles(const base::Context& ctx,
                                               const UpdateJobSkippedFilesParams& arg) const {
  return runExec(db(), ctx, kUpdateJobSkippedFiles, {arg.SkippedFiles, arg.ID});
}

base::Status JobQueries::UpdateJobRunning(const base::Context& ctx,
                                          const UpdateJobRunningParams& arg) const {
  return runExec(db(), ctx, kUpdateJobRunning, {arg.TotalFiles, arg.TotalBytes, arg.ID});
}

// The order is done, skipped, failed, bytes, then the id. The four counters share one type, so
// only the order here keeps each in its column.
base::Status JobQueries::UpdateJobProgress(const base::Context& ctx,
                                           const UpdateJobProgressParams& arg) const {
  return runExec(db(), ctx, kUpdateJobProgress,
                 {arg.DoneFiles, arg.SkippedFiles, arg.FailedFiles, arg.DoneBytes, arg.ID});
}

base::Status JobQueries::UpdateJobCompleted(const base::Context& ctx,
                                            const UpdateJobCompletedParams& arg) const {
  return runExec(db(), ctx, kUpdateJobCompleted,
                 {arg.DoneFiles, arg.SkippedFiles, arg.FailedFiles, arg.DoneBytes, arg.ID});
}

base::Status JobQueries::UpdateJobFailed(const base::Context& ctx,
                                         const UpdateJobFailedParams& arg) const {
  return runExec(db(), ctx, kUpdateJobFailed, {arg.ErrorMessage, arg.ID});
}

// The code binds before the message, as in the statement. Both are text, so the compiler would not
// notice a swap.
base::Status JobQueries::UpdateJobFailedWithCode(const base::Context& ctx,
                                                 const UpdateJobFailedWithCodeParams& arg) const {
  return runExec(db(), ctx, kUpdateJobFailedWithCode, {arg.ErrorCode, arg.ErrorMessage, arg.ID});
}

// Calls the database directly because the caller needs the number of changed rows, which a Status
// from runExec cannot carry.
base::Result<std::int64_t> JobQueries::FailInterruptedJobs(
    const base::Context& ctx, const FailInterruptedJobsParams& arg) const {
  return db().exec(ctx, kFailInterruptedJobs, {arg.ErrorCode, arg.ErrorMessage});
}

// Success does not mean that the job was cancelled: an ended or unknown job changes no row and
// reports the same. A caller that needs the outcome has to read the state afterwards.
base::Status JobQueries::UpdateJobCancelled(const base::Context& ctx, std::string_view id) const {
  return runExec(db(), ctx, kUpdateJobCancelled, {id});
}

base::Status JobQueries::UpdateJobPrioritized(const base::Context& ctx,
                                              const UpdateJobPrioritizedParams& arg) const {
  return runExec(db(), ctx, kUpdateJobPrioritized, {arg.Prioritized, arg.ID});
}

base::Status JobQueries::DeleteJob(const base::Context& ctx, std::string_view id) const {
  return runExec(db(), ctx, kDeleteJob, {id});
}

base::Status JobQueries::DeleteCompletedJobs(const base::Context& ctx) const {
  return runExec(db(), ctx, kDeleteCompletedJobs, {});
}

// Removes the jobs themselves; call it after DeleteCompletedJobs, which needs them to find the
// file rows.
base::Status JobQueries::DeleteCompletedJobsMain(const base::Context& ctx) const {
  return runExec(db(), ctx, kDeleteCompletedJobsMain, {});
}

base::Status JobQueries::DeleteFailedJobs(const base::Context& ctx) const {
  return runExec(db(), ctx, kDeleteFailedJobs, {});
}

base::Status JobQueries::DeleteFailedJobsMain(const base::Context& ctx) const {
  return runExec(db(), ctx, kDeleteFailedJobsMain, {});
}

base::Status JobQueries::DeleteFinishedJobFiles(const base::Context& ctx) const {
  return runExec(db(), ctx, kDeleteFinishedJobFiles, {});
}

// The second half of the pair with DeleteFinishedJobFiles, and the half that takes the jobs out of
// the lists.
base::Status JobQueries::DeleteFinishedJobs(const base::Context& ctx) const {
  return runExec(db(), ctx, kDeleteFinishedJobs, {});
}

}  // namespace varnel::database::queries
