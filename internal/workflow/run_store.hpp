#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/database/db.hpp"
#include "internal/database/queries/queries.hpp"
#include "internal/workflow/node.hpp"

namespace varnel::workflow {

struct GraphNode {
  std::string ID;
  std::string Type;
  std::string Label;
  std::string Config;
};

struct GraphEdge {
  std::string FromID;
  std::string ToID;
  std::string SourcePort;
};

struct Graph {
  std::vector<GraphNode> nodes;  // in the order the database gave them
  std::vector<GraphEdge> edges;  // by sort_order
};

// What the executor reads and records of a run. Each statement runs under a fresh background
// context, never the run's, so a cancelled run is still recorded.
class RunStore {
 public:
  explicit RunStore(std::shared_ptr<database::Conn> db) : db_(std::move(db)) {}

  base::Result<Graph> loadGraph(const std::string& workflowID) const;
  base::Status createRun(const std::string& runID, const std::string& workflowID,
                         const std::string& triggerType) const;
  // finished_at is now for the final states, NULL for any other.
  base::Status updateRunState(const std::string& runID, const std::string& state,
                              const std::string& errorMessage) const;
  base::Status updateRunVariables(const std::string& runID, const VarMap& vars) const;
  base::Status createRunNode(const std::string& stepID, const std::string& runID,
                             const GraphNode& node, const VarMap& varsIn) const;
  base::Status updateRunNode(const std::string& stepID, const std::string& state,
                             const VarMap& varsOut, const std::string& errorMessage) const;

 private:
  database::queries::Queries queries() const;
  std::shared_ptr<database::Conn> db_;
};

// Ends the runs a stopped process left PENDING or RUNNING as FAILED with the message, and
// their node steps that had not finished likewise; returns how many runs. Nothing else can end
// them: their tasks died with the process.
base::Result<std::int64_t> FailInterruptedRuns(database::Conn& db, const base::Context& ctx,
                                               std::string_view message);

}  // namespace varnel::workflow
