#pragma once

#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace varnel::scheduler {

// What the scheduler needs of the transfer engine. RunJob has the same signature as the
// workflow engine's TransferEngine, so one engine method serves both.
class JobEngine {
 public:
  virtual ~JobEngine() = default;
  // Runs the pair as a job and returns its id once the job has ended; an error only when no
  // job row could be made.
  virtual base::Result<std::string> RunJob(const base::Context& ctx, const std::string& pairID) = 0;
  // Tests a stored connection at its base path.
  virtual base::Status CheckConnection(const base::Context& ctx,
                                       const std::string& connectionID) = 0;
};

}  // namespace varnel::scheduler
