/*
 * Loads a workflow's graph and writes the progress of its runs and node steps to the database.
 * Variable tables are stored as the JSON text of encodeVariables, and times are taken at the
 * moment of the call. Rows are created first and later updated by their own id, the run's or the
 * step's. FailInterruptedRuns stands apart from the class: it uses the connection and context its
 * caller passes.
 */
#include "internal/workflow/run_store.hpp"

#include "internal/base/timefmt.hpp"
#include "internal/database/queries/queries.hpp"
#include "internal/workflow/run_states.hpp"

namespace varnel::workflow {

namespace {

namespace q = database::queries;

}  // namespace

q::Queries RunStore::queries() const {
  return q::Queries::On(*db_);
}

base::Result<Graph> RunStore::loadGraph(const std::string& workflowID) const {
  auto ctx = base::Context::background();
  VN_ASSIGN(nodes, queries().ListWorkflowGraphNodes(ctx, workflowID));
  VN_ASSIGN(edges, queries().ListWorkflowEdges(ctx, workflowID));
  Graph graph;
  // The rows are local and not read again, so their strings are moved into the graph.
  for (auto& n : nodes)
    graph.nodes.push_back(
        {std::move(n.ID), std::move(n.Type), std::move(n.Label), std::move(n.Config)});
  for (auto& e : edges)
    graph.edges.push_back(
        {std::move(e.FromNodeID), std::move(e.ToNodeID), std::move(e.SourcePort)});
  return graph;
}

base::Status RunStore::createRun(const std::string& runID, const std::string& workflowID,
                                 const std::string& triggerType) const {
  return queries().CreateWorkflowRun(base::Context::background(), {runID, workflowID, triggerType});
}

base::Status RunStore::updateRunState(const std::string& runID, const std::string& state,
                                      const std::string& errorMessage) const {
  database::NullString finished;
  // A text that is no run state counts as not final, so it gets no finish time either.
  if (runStateIsFinal(state)) finished = {base::nowSQLTime(), true};
  // The fields are filled by position: the values to set come first, the id that selects the row
  // last.
  return queries().UpdateWorkflowRunState(base::Context::background(),
                                          {state, finished, errorMessage, runID});
}

base::Status RunStore::updateRunVariables(const std::string& runID, const VarMap& vars) const {
  return queries().UpdateWorkflowRunVariables(base::Context::background(),
                                              {encodeVariables(vars), runID});
}

// Type and label are written into the step beside the node's id, and the variables are encoded at
// once, so later changes to the map do not reach this row.
base::Status RunStore::createRunNode(const std::string& stepID, const std::string& runID,
                                     const GraphNode& node, const VarMap& varsIn) const {
  return queries().CreateWorkflowRunNode(
      base::Context::background(),
      {stepID, runID, node.ID, node.Type, node.Label, encodeVariables(varsIn), base::nowSQLTime()});
}

// The time is stamped whatever the state, with no check for a final one as in updateRunState.
base::Status RunStore::updateRunNode(const std::string& stepID, const std::string& state,
                                     const VarMap& varsOut, const std::string& errorMessage) const {
  return queries().UpdateWorkflowRunNode(
      base::Context::background(),
      {state, encodeVariables(varsOut), base::nowSQLTime(), errorMessage, stepID});
}

base::Result<std::int64_t> FailInterruptedRuns(database::Conn& db, const base::Context& ctx,
                                               std::string_view message) {
  auto queries = q::Queries::On(db);
  // Both statements share these values, so a run and its steps end with the same time and message.
  const q::FailInterruptedWorkflowRunsParams params{base::nowSQLTime(), std::string(message)};
  // The steps first: they are found through their runs' states.
  VN_TRY(queries.FailInterruptedWorkflowRunNodes(ctx, params));
  return queries.FailInterruptedWorkflowRuns(ctx, params);
}

}  // namespace varnel::workflow
