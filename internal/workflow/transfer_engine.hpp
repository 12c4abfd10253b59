#pragma once

#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace varnel::workflow {

// What the workflow engine needs of the transfer engine.
class TransferEngine {
 public:
  virtual ~TransferEngine() = default;
  // True while the job is among the engine's running jobs.
  virtual bool IsRunning(const std::string& jobID) = 0;
  // Runs the pair as a job under ctx and returns its id once the job has ended; an error
  // only when the job could not be started.
  virtual base::Result<std::string> RunJob(const base::Context& ctx, const std::string& pairID) = 0;
};

}  // namespace varnel::workflow
