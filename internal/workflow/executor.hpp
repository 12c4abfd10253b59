#pragma once

// Workflows: the executor that walks a workflow's nodes and the node types; transfers start
// through the TransferEngine interface this package owns.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/database/db.hpp"
#include "internal/scheduler/workflow_runner.hpp"
#include "internal/workflow/registry.hpp"
#include "internal/workflow/run_store.hpp"

namespace varnel::workflow {

// Walks a workflow's graph from its entry nodes, one node at a time on the caller's task,
// and records the run and every node step.
class Executor final : public scheduler::WorkflowRunner {
 public:
  Executor(std::shared_ptr<database::Conn> db, std::shared_ptr<const Registry> registry)
      : store_(std::move(db)), registry_(std::move(registry)) {}

  // The run id is empty when the run failed before its row was written; the error is set
  // whenever the run did not complete.
  scheduler::WorkflowRunResult RunWorkflow(const base::Context& ctx, const std::string& workflowID,
                                           const std::string& triggerType) override;
  // Cancels a run in progress; an unknown or ended run is ignored.
  void CancelRun(const std::string& runID);
  // The ids of the runs in progress.
  std::vector<std::string> ActiveRuns() const;

 private:
  struct Walk;
  void walk(const base::Context& ctx, const std::string& runID, const Graph& graph,
            const std::vector<std::string>& roots, Walk& w) const;
  // Runs one node; the route to follow, or nothing when the run ends here.
  std::optional<std::string> step(const base::Context& ctx, const std::string& runID,
                                  const GraphNode& node, Walk& w) const;
  scheduler::WorkflowRunResult finish(const base::Context& runCtx, const std::string& runID,
                                      const Walk& w) const;

  RunStore store_;
  std::shared_ptr<const Registry> registry_;
  mutable std::mutex mu_;
  std::map<std::string, base::CancelFunc> active_;
};

std::shared_ptr<Executor> NewExecutor(std::shared_ptr<database::Conn> db,
                                      std::shared_ptr<const Registry> registry);

}  // namespace varnel::workflow
