#include "internal/workflow/run_store.hpp"

#include "internal/base/timefmt.hpp"
#include "internal/workflow/run_states.hpp"

namespace varnel::workflow {

namespace {

constexpr std::string_view kLoadNodes =
    "SELECT id, type, label, config FROM workflow_nodes WHERE workflow_id = ?";
constexpr std::string_view kLoadEdges =
    "SELECT from_node_id, to_node_id, source_port FROM workflow_edges WHERE workflow_id = ? "
    "ORDER BY sort_order";
constexpr std::string_view kCreateRun =
    "INSERT INTO workflow_runs (id, workflow_id, trigger_type, state, variables) "
    "VALUES (?, ?, ?, 'PENDING', '{}')";
constexpr std::string_view kUpdateRunState =
    "UPDATE workflow_runs SET state = ?, finished_at = ?, error_message = ? WHERE id = ?";
constexpr std::string_view kUpdateRunVariables =
    "UPDATE workflow_runs SET variables = ? WHERE id = ?";
constexpr std::string_view kCreateRunNode =
    "INSERT INTO workflow_run_nodes (id, run_id, node_id, node_type, node_label, state, "
    "variables_in, started_at) VALUES (?, ?, ?, ?, ?, 'RUNNING', ?, ?)";
constexpr std::string_view kUpdateRunNode =
    "UPDATE workflow_run_nodes SET state = ?, variables_out = ?, finished_at = ?, "
    "error_message = ? WHERE id = ?";

constexpr std::string_view kFailInterruptedRunNodes =
    "UPDATE workflow_run_nodes SET state = 'FAILED', finished_at = ?, error_message = ? "
    "WHERE state IN ('PENDING', 'RUNNING') AND run_id IN "
    "(SELECT id FROM workflow_runs WHERE state IN ('PENDING', 'RUNNING'))";
constexpr std::string_view kFailInterruptedRuns =
    "UPDATE workflow_runs SET state = 'FAILED', finished_at = ?, error_message = ? "
    "WHERE state IN ('PENDING', 'RUNNING')";

}  // namespace

base::Status RunStore::exec(std::string_view sql, const database::Args& args) const {
  VN_TRY(db_->exec(base::Context::background(), sql, args));
  return {};
}

base::Result<Graph> RunStore::loadGraph(const std::string& workflowID) const {
  auto ctx = base::Context::background();
  Graph graph;
  VN_TRY(db_->query(ctx, kLoadNodes, {workflowID}, [&](const database::Row& row) {
    graph.nodes.push_back({row.getText(0), row.getText(1), row.getText(2), row.getText(3)});
    return base::Status{};
  }));
  VN_TRY(db_->query(ctx, kLoadEdges, {workflowID}, [&](const database::Row& row) {
    graph.edges.push_back({row.getText(0), row.getText(1), row.getText(2)});
    return base::Status{};
  }));
  return graph;
}

base::Status RunStore::createRun(const std::string& runID, const std::string& workflowID,
                                 const std::string& triggerType) const {
  return exec(kCreateRun, {runID, workflowID, triggerType});
}

base::Status RunStore::updateRunState(const std::string& runID, const std::string& state,
                                      const std::string& errorMessage) const {
  database::Arg finished = nullptr;
  if (runStateIsFinal(state)) finished = base::nowSQLTime();
  return exec(kUpdateRunState, {state, finished, errorMessage, runID});
}

base::Status RunStore::updateRunVariables(const std::string& runID, const VarMap& vars) const {
  return exec(kUpdateRunVariables, {encodeVariables(vars), runID});
}

base::Status RunStore::createRunNode(const std::string& stepID, const std::string& runID,
                                     const graphNode& node, const VarMap& varsIn) const {
  return exec(kCreateRunNode, {stepID, runID, node.ID, node.Type, node.Label,
                               encodeVariables(varsIn), base::nowSQLTime()});
}

base::Status RunStore::updateRunNode(const std::string& stepID, const std::string& state,
                                     const VarMap& varsOut, const std::string& errorMessage) const {
  return exec(kUpdateRunNode,
              {state, encodeVariables(varsOut), base::nowSQLTime(), errorMessage, stepID});
}

base::Result<std::int64_t> FailInterruptedRuns(database::Conn& db, const base::Context& ctx,
                                               std::string_view message) {
  const auto now = base::nowSQLTime();
  // The steps first: they are found through their runs' states.
  VN_TRY(db.exec(ctx, kFailInterruptedRunNodes, {now, message}));
  return db.exec(ctx, kFailInterruptedRuns, {now, message});
}

}  // namespace varnel::workflow
