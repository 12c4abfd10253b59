#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/queries/queries_base.hpp"

namespace varnel::database::queries {

#define VN_LIST_JOB_FILES_ROW_FIELDS(X)         \
  X(std::string, ID, "id")                      \
  X(std::string, JobID, "job_id")               \
  X(std::string, SrcPath, "src_path")           \
  X(std::string, DstPath, "dst_path")           \
  X(std::int64_t, SizeBytes, "size_bytes")      \
  X(std::string, State, "state")                \
  X(std::string, ChunkHash, "chunk_hash")       \
  X(std::string, FinalHash, "final_hash")       \
  X(std::string, ErrorMessage, "error_message") \
  X(std::string, StartedAt, "started_at")       \
  X(std::string, CompletedAt, "completed_at")
VN_RECORD(ListJobFilesPaginatedRow, VN_LIST_JOB_FILES_ROW_FIELDS)
VN_RECORD(ListJobFilesByStatePaginatedRow, VN_LIST_JOB_FILES_ROW_FIELDS)

#define VN_GET_FAILED_JOB_FILES_ROW_FIELDS(X)          \
  X(std::string, ID, "id")                             \
  X(std::string, SrcPath, "src_path")                  \
  X(std::string, DstPath, "dst_path")                  \
  X(std::int64_t, SizeBytes, "size_bytes")             \
  X(std::int64_t, ResumeOffset, "resume_offset")       \
  X(std::int64_t, SrcModTime, "src_mod_time")          \
  X(std::int64_t, SrcModTimeUnit, "src_mod_time_unit") \
  X(std::int64_t, SrcDev, "src_dev")                   \
  X(std::int64_t, SrcIno, "src_ino")                   \
  X(std::int64_t, SrcChangeTime, "src_change_time")
VN_RECORD(GetFailedJobFilesRow, VN_GET_FAILED_JOB_FILES_ROW_FIELDS)

struct CreateJobFileParams {
  std::string ID;
  std::string JobID;
  std::string SrcPath;
  std::string DstPath;
  std::int64_t SizeBytes = 0;
  // The source's modification time as listed, in nanoseconds since 1970 UTC; 0 when unknown.
  std::int64_t SrcModTime = 0;
  // How finely it was listed, in nanoseconds; 0 when unknown.
  std::int64_t SrcModTimeUnit = 0;
  // A local source: the file its copy opened (device and inode) and that file's change time
  // then, in nanoseconds since 1970 UTC; 0 when unknown.
  std::int64_t SrcDev = 0;
  std::int64_t SrcIno = 0;
  std::int64_t SrcChangeTime = 0;
};

struct CreateJobFileSkippedParams {
  std::string ID;
  std::string JobID;
  std::string SrcPath;
  std::string DstPath;
  std::int64_t SizeBytes = 0;
  std::string ErrorMessage;
};

struct CountJobFilesByJobStateParams {
  std::string JobID;
  std::string State;
};

struct ListJobFilesPaginatedParams {
  std::string JobID;
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
};

struct ListJobFilesByStatePaginatedParams {
  std::string JobID;
  std::string State;
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
};

struct SaveJobFileResumeOffsetParams {
  std::int64_t ResumeOffset = 0;
  std::string ID;
};

struct UpdateJobFileCompletedParams {
  std::string FinalHash;
  std::string ID;
};

struct UpdateJobFileFailedParams {
  std::string ErrorMessage;
  std::string ID;
};

class JobFileQueries : public virtual QueriesBase {
 public:
  base::Status CreateJobFile(const base::Context& ctx, const CreateJobFileParams& arg) const;
  base::Status CreateJobFileSkipped(const base::Context& ctx,
                                    const CreateJobFileSkippedParams& arg) const;
  base::Status UpdateJobFileTransferring(const base::Context& ctx, std::string_view id) const;
  base::Status UpdateJobFileCompleted(const base::Context& ctx,
                                      const UpdateJobFileCompletedParams& arg) const;
  base::Status UpdateJobFileFailed(const base::Context& ctx,
                                   const UpdateJobFileFailedParams& arg) const;
  base::Status SaveJobFileResumeOffset(const base::Context& ctx,
                                       const SaveJobFileResumeOffsetParams& arg) const;
  // The TRANSFERRING rows of the jobs a stopped process left unfinished become FAILED with
  // the message, keeping their resume offset (positive once their write had begun); returns
  // how many. Runs before FailInterruptedJobs, which ends those jobs.
  base::Result<std::int64_t> FailInterruptedJobFiles(const base::Context& ctx,
                                                     std::string_view errorMessage) const;
  // The rows a resume copies again (neither DONE nor SKIPPED), by path.
  base::Result<std::vector<GetFailedJobFilesRow>> GetFailedJobFiles(const base::Context& ctx,
                                                                    std::string_view jobID) const;
  base::Result<std::int64_t> CountJobFilesByJob(const base::Context& ctx,
                                                std::string_view jobID) const;
  base::Result<std::int64_t> CountJobFilesByJobState(
      const base::Context& ctx, const CountJobFilesByJobStateParams& arg) const;
  base::Result<std::vector<ListJobFilesPaginatedRow>> ListJobFilesPaginated(
      const base::Context& ctx, const ListJobFilesPaginatedParams& arg) const;
  base::Result<std::vector<ListJobFilesByStatePaginatedRow>> ListJobFilesByStatePaginated(
      const base::Context& ctx, const ListJobFilesByStatePaginatedParams& arg) const;
  base::Status DeleteJobFilesByJob(const base::Context& ctx, std::string_view jobID) const;
};

}  // namespace varnel::database::queries
