#pragma once

#include <string_view>

#include "internal/base/state_table.hpp"

// The states of a workflow run (workflow_runs.state) and of its node steps
// (workflow_run_nodes.state), as stored and shown on the workflow pages; the only spellings
// outside the SQL texts. They are a run's, not a job's, though some words are the same.
namespace varnel::workflow {

// X(constant, text, isFinal): a final state is one the run or step never leaves.
#define VN_RUN_STATES(X)              \
  X(kRunPending, "PENDING", false)    \
  X(kRunRunning, "RUNNING", false)    \
  X(kRunCompleted, "COMPLETED", true) \
  X(kRunFailed, "FAILED", true)       \
  X(kRunCancelled, "CANCELLED", true)

VN_RUN_STATES(VN_STATE_CONSTANT)

inline constexpr base::StateEntry kRunStates[] = {VN_RUN_STATES(VN_STATE_ENTRY)};

// False for a text that is no run state.
constexpr bool runStateIsFinal(std::string_view state) {
  return base::stateIsFinal(kRunStates, state);
}

}  // namespace varnel::workflow
