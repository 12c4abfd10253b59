#pragma once

#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace varnel::scheduler {

// The outcome of one workflow run: its id (empty when no run was recorded) and whether it
// completed.
struct WorkflowRunResult {
  std::string RunID;
  base::Status Err;
};

// What the scheduler needs of the workflow engine.
class WorkflowRunner {
 public:
  virtual ~WorkflowRunner() = default;
  // Runs the workflow to its end under ctx; triggerType is "manual" or "schedule".
  virtual WorkflowRunResult RunWorkflow(const base::Context& ctx, const std::string& workflowID,
                                        const std::string& triggerType) = 0;
};

}  // namespace varnel::scheduler
