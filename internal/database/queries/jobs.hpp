/*
 * Declares the row types, parameter structs and query class for the jobs table. Each field list
 * names a type, a member and a column once, and VN_RECORD turns it into a struct that jobs.cpp
 * completes with VN_RECORD_IMPL. Callers fill a parameter struct, often by position, and get back
 * a status, a count, a row or a vector of rows. A job normally goes from CreateJob through
 * UpdateJobPreCheck and UpdateJobRunning to one of the ending updates, with UpdateJobProgress
 * called in between; apart from the cancel and the interrupted-jobs call, the order is up to the
 * caller.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/queries/queries_base.hpp"

namespace varnel::database::queries {

// Nullable texts arrive through COALESCE as empty text; the counters stay nullable.
#define VN_GET_JOB_ROW_FIELDS(X)                \
  X(std::string, ID, "id")                      \
  X(std::string, PairID, "pair_id")             \
  X(std::string, State, "state")                \
  X(std::int64_t, Priority, "priority")         \
  X(std::int64_t, Prioritized, "prioritized")   \
  X(std::int64_t, Attempt, "attempt")           \
  X(std::int64_t, MaxAttempts, "max_attempts")  \
  X(NullInt64, TotalFiles, "total_files")       \
  X(NullInt64, DoneFiles, "done_files")         \
  X(NullInt64, TotalBytes, "total_bytes")       \
  X(NullInt64, DoneBytes, "done_bytes")         \
  X(NullInt64, SkippedFiles, "skipped_files")   \
  X(NullInt64, FailedFiles, "failed_files")     \
  X(std::string, StartedAt, "started_at")       \
  X(std::string, CompletedAt, "completed_at")   \
  X(std::int64_t, EtaSeconds, "eta_seconds")    \
  X(std::string, ErrorCode, "error_code")       \
  X(std::string, ErrorMessage, "error_message") \
  X(std::string, LastErrorAt, "last_error_at")  \
  X(std::string, WorkerID, "worker_id")         \
  X(std::string, LockedAt, "locked_at")         \
  X(std::string, CreatedAt, "created_at")       \
  X(std::string, UpdatedAt, "updated_at")
// The list order is also the order of the JSON keys, from "id" to "updated_at". A nullable counter
// appears there as an object such as {"Int64":0,"Valid":true}, so changing its type changes what
// readers of the JSON see.
VN_RECORD(GetJobRow, VN_GET_JOB_ROW_FIELDS)

// A job's counters as a workflow step reports them; NULL reads as 0.
#define VN_GET_JOB_COUNTERS_ROW_FIELDS(X)        \
  X(std::int64_t, TotalFiles, "total_files")     \
  X(std::int64_t, DoneFiles, "done_files")       \
  X(std::int64_t, FailedFiles, "failed_files")   \
  X(std::int64_t, SkippedFiles, "skipped_files") \
  X(std::int64_t, TotalBytes, "total_bytes")     \
  X(std::int64_t, DoneBytes, "done_bytes")
VN_RECORD(GetJobCountersRow, VN_GET_JOB_COUNTERS_ROW_FIELDS)

// The job lists; PRIORITIZED(X) is left out of the recent list.
#define VN_JOB_LIST_FIELDS_(X, PRIORITIZED)     \
  X(std::string, ID, "id")                      \
  X(std::string, PairID, "pair_id")             \
  X(std::string, PairName, "pair_name")         \
  X(std::string, State, "state")                \
  X(std::int64_t, Priority, "priority")         \
  PRIORITIZED(X)                                \
  X(std::int64_t, Attempt, "attempt")           \
  X(std::int64_t, MaxAttempts, "max_attempts")  \
  X(NullInt64, TotalFiles, "total_files")       \
  X(NullInt64, DoneFiles, "done_files")         \
  X(NullInt64, TotalBytes, "total_bytes")       \
  X(NullInt64, DoneBytes, "done_bytes")         \
  X(NullInt64, SkippedFiles, "skipped_files")   \
  X(NullInt64, FailedFiles, "failed_files")     \
  X(std::string, ErrorMessage, "error_message") \
  X(std::string, StartedAt, "started_at")       \
  X(std::string, CompletedAt, "completed_at")   \
  X(std::string, CreatedAt, "created_at")       \
  X(std::string, UpdatedAt, "updated_at")
#define VN_JOB_PRIORITIZED_FIELD_(X) X(std::int64_t, Prioritized, "prioritized")
#define VN_JOB_NO_FIELD_(X)
#define VN_LIST_JOBS_ROW_FIELDS(X) VN_JOB_LIST_FIELDS_(X, VN_JOB_PRIORITIZED_FIELD_)
#define VN_LIST_RECENT_JOBS_ROW_FIELDS(X) VN_JOB_LIST_FIELDS_(X, VN_JOB_NO_FIELD_)
VN_RECORD(ListJobsPaginatedRow, VN_LIST_JOBS_ROW_FIELDS)
VN_RECORD(ListJobsByStateRow, VN_LIST_JOBS_ROW_FIELDS)
VN_RECORD(ListRecentJobsRow, VN_LIST_RECENT_JOBS_ROW_FIELDS)

struct CreateJobParams {
  std::string ID;
  // Must name an existing transfer pair, or the insert fails on the foreign key.
  std::string PairID;
};

// The defaults give an empty page, since LIMIT 0 returns no rows; a caller has to set Limit.
struct ListJobsPaginatedParams {
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
};

// State is matched exactly, so an unknown or lower-case text gives an empty page and no error.
struct ListJobsByStateParams {
  std::string State;
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
};

// The older job comes first and the job being updated last. Both are strings, so a swapped
// positional initializer compiles and updates the wrong row.
struct SetJobResumedFromParams {
  std::string ResumedFromJobID;
  std::string ID;
};

// Positional use reads {10 files, 1000 bytes, "j1"}. The two totals share a type, so their order
// matters.
struct UpdateJobRunningParams {
  NullInt64 TotalFiles;
  NullInt64 TotalBytes;
  std::string ID;
};

struct UpdateJobSkippedFilesParams {
  NullInt64 SkippedFiles;
  std::string ID;
};

// Totals so far, not increments; each call replaces all four stored counters. Skipped comes before
// failed here, while GetJobCountersRow has them the other way round.
struct UpdateJobProgressParams {
  NullInt64 DoneFiles;
  NullInt64 SkippedFiles;
  NullInt64 FailedFiles;
  NullInt64 DoneBytes;
  std::string ID;
};

// Has the same field order as the progress parameters. The values replace the last progress, so a
// failed count of 2 can end as 0.
struct UpdateJobCompletedParams {
  NullInt64 DoneFiles;
  NullInt64 SkippedFiles;
  NullInt64 FailedFiles;
  NullInt64 DoneBytes;
  std::string ID;
};

// Carries no code because the update keeps whatever error code the job already has.
struct UpdateJobFailedParams {
  std::string ErrorMessage;
  std::string ID;
};

struct UpdateJobFailedWithCodeParams {
  std::string ErrorCode;
  std::string ErrorMessage;
  std::string ID;
};

// Has no job id: the code and message go to every job in an unfinished state, with PAUSED jobs
// left out.
struct FailInterruptedJobsParams {
  std::string ErrorCode;
  std::string ErrorMessage;
};

struct UpdateJobPrioritizedParams {
  std::int64_t Prioritized = 0;
  std::string ID;
};

// Inherits virtually, so a class that combines it with other query classes built the same way has
// a single QueriesBase. The methods are const because they change rows in the database and not the
// object.
class JobQueries : public virtual QueriesBase {
 public:
  base::Result<std::int64_t> CountAllJobs(const base::Context& ctx) const;
  base::Result<std::int64_t> CountCompletedJobs(const base::Context& ctx) const;
  base::Result<std::int64_t> CountFailedJobs(const base::Context& ctx) const;
  // Takes the stored spelling, as in kJobRunning; a text that is no state counts 0.
  base::Result<std::int64_t> CountJobsByState(const base::Context& ctx,
                                              std::string_view state) const;
  // The job starts as PENDING, with the table's defaults for priority, attempts and counters.
  base::Status CreateJob(const base::Context& ctx, const CreateJobParams& arg) const;
  // Fails with NoRows when the id is unknown, so check the result before reading the row.
  base::Result<GetJobRow> GetJob(const base::Context& ctx, std::string_view id) const;
  // The two reads of a workflow step's poll of its job.
  base::Result<std::string> GetJobState(const base::Context& ctx, std::string_view id) const;
  base::Result<GetJobCountersRow> GetJobCounters(const base::Context& ctx,
                                                 std::string_view id) const;
  // Newest first; rows of the same second by insertion, newest first.
  base::Result<std::vector<ListJobsPaginatedRow>> ListJobsPaginated(
      const base::Context& ctx, const ListJobsPaginatedParams& arg) const;
  base::Result<std::vector<ListJobsByStateRow>> ListJobsByState(
      const base::Context& ctx, const ListJobsByStateParams& arg) const;
  // Has no offset and returns rows without the prioritized field; the order is that of the paged
  // lists.
  base::Result<std::vector<ListRecentJobsRow>> ListRecentJobs(const base::Context& ctx,
                                                              std::int64_t limit) const;
  base::Status SetJobResumedFrom(const base::Context& ctx,
                                 const SetJobResumedFromParams& arg) const;
  // Also sets the start time. Like the other updates by id, it succeeds when no job matches.
  base::Status UpdateJobPreCheck(const base::Context& ctx, std::string_view id) const;
  base::Status UpdateJobSkippedFiles(const base::Context& ctx,
                                     const UpdateJobSkippedFilesParams& arg) const;
  base::Status UpdateJobRunning(const base::Context& ctx, const UpdateJobRunningParams& arg) const;
  base::Status UpdateJobProgress(const base::Context& ctx,
                                 const UpdateJobProgressParams& arg) const;
  base::Status UpdateJobCompleted(const base::Context& ctx,
                                  const UpdateJobCompletedParams& arg) const;
  // Sets the end time and message from any current state, including an ended one, so the last call
  // decides the message.
  base::Status UpdateJobFailed(const base::Context& ctx, const UpdateJobFailedParams& arg) const;
  base::Status UpdateJobFailedWithCode(const base::Context& ctx,
                                       const UpdateJobFailedWithCodeParams& arg) const;
  // Ends every job a stopped process left unfinished as FAILED with the code and message;
  // returns how many.
  base::Result<std::int64_t> FailInterruptedJobs(const base::Context& ctx,
                                                 const FailInterruptedJobsParams& arg) const;
  // Leaves a job that has already ended alone, so a late cancel never rewrites its outcome.
  base::Status UpdateJobCancelled(const base::Context& ctx, std::string_view id) const;
  base::Status UpdateJobPrioritized(const base::Context& ctx,
                                    const UpdateJobPrioritizedParams& arg) const;
  base::Status DeleteJob(const base::Context& ctx, std::string_view id) const;
  // The clearing pairs: the first of each deletes only the jobs' file rows, the second the jobs.
  base::Status DeleteCompletedJobs(const base::Context& ctx) const;
  // Run this after DeleteCompletedJobs, which finds its file rows through the jobs removed here.
  base::Status DeleteCompletedJobsMain(const base::Context& ctx) const;
  base::Status DeleteFailedJobs(const base::Context& ctx) const;
  base::Status DeleteFailedJobsMain(const base::Context& ctx) const;
  // Covers COMPLETED, FAILED and CANCELLED together; DeleteFinishedJobs is its second half.
  base::Status DeleteFinishedJobFiles(const base::Context& ctx) const;
  base::Status DeleteFinishedJobs(const base::Context& ctx) const;
};

}  // namespace varnel::database::queries
