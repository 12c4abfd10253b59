#pragma once

#include <string_view>

#include "internal/base/state_table.hpp"

// The states of a job's row (jobs.state) and of its file rows (job_files.state), as stored and
// as the pages and the command line show them. These are the only spellings outside the SQL
// texts and the migrations' CHECK lists, which name the same words.
namespace varnel::database::queries {

// X(constant, text, isFinal): a final state is one the job never leaves.
#define VN_JOB_STATES(X)              \
  X(kJobPending, "PENDING", false)    \
  X(kJobQueued, "QUEUED", false)      \
  X(kJobPreCheck, "PRE_CHECK", false) \
  X(kJobRunning, "RUNNING", false)    \
  X(kJobPaused, "PAUSED", false)      \
  X(kJobRetrying, "RETRYING", false)  \
  X(kJobCompleted, "COMPLETED", true) \
  X(kJobFailed, "FAILED", true)       \
  X(kJobCancelled, "CANCELLED", true)

// X(constant, text) for one file of a job.
#define VN_FILE_STATES(X)              \
  X(kFilePending, "PENDING")           \
  X(kFileTransferring, "TRANSFERRING") \
  X(kFileVerifying, "VERIFYING")       \
  X(kFileDone, "DONE")                 \
  X(kFileFailed, "FAILED")             \
  X(kFileSkipped, "SKIPPED")

VN_JOB_STATES(VN_STATE_CONSTANT)
VN_FILE_STATES(VN_STATE_CONSTANT)

inline constexpr base::StateEntry kJobStates[] = {VN_JOB_STATES(VN_STATE_ENTRY)};

// False for a text that is no job state.
constexpr bool jobStateIsFinal(std::string_view state) {
  return base::stateIsFinal(kJobStates, state);
}

// Checking the sides or copying: the job's page and the dashboard show it as under way.
constexpr bool jobStateIsActive(std::string_view state) {
  return state == kJobRunning || state == kJobPreCheck;
}

// Ended without completing: such a job may be re-run or resumed.
constexpr bool jobStateCanRunAgain(std::string_view state) {
  return state == kJobFailed || state == kJobCancelled;
}

}  // namespace varnel::database::queries
