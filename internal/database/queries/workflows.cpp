/*
 * Stores workflows as graphs of nodes and edges, together with the history of their runs. Editing
 * works on workflows, workflow_nodes and workflow_edges; running one adds a workflow_runs row,
 * then a workflow_run_nodes row for a node as it starts, and both are updated as the work
 * proceeds. Each method binds its parameters in the order of the question marks and leaves
 * execution and error handling to the run helpers. States are plain text, and no statement checks
 * that a change of state is a sensible one. The two FailInterrupted methods close unfinished work
 * and must be called in a fixed order.
 */
#include "internal/database/queries/workflows.hpp"

#include "internal/database/queries/record_impl.hpp"

namespace varnel::database::queries {

// Each field list must match, in order, every SELECT that fills the record. Adding a field to
// WorkflowRun, for example, means changing both GetLatestWorkflowRun and ListWorkflowRuns, or
// later columns are read into the wrong fields.
VN_RECORD_IMPL(Workflow, VN_WORKFLOW_FIELDS)
VN_RECORD_IMPL(WorkflowNode, VN_WORKFLOW_NODE_FIELDS)
VN_RECORD_IMPL(WorkflowEdge, VN_WORKFLOW_EDGE_FIELDS)
VN_RECORD_IMPL(WorkflowRun, VN_WORKFLOW_RUN_FIELDS)
VN_RECORD_IMPL(WorkflowRunNode, VN_WORKFLOW_RUN_NODE_FIELDS)
VN_RECORD_IMPL(ListScheduledWorkflowTriggersRow, VN_LIST_SCHEDULED_WORKFLOW_TRIGGERS_ROW_FIELDS)
VN_RECORD_IMPL(ListWorkflowGraphNodesRow, VN_LIST_WORKFLOW_GRAPH_NODES_ROW_FIELDS)

namespace {

// Lists ordered by a time text break ties by rowid (insertion order): rows written in the
// same second keep a stable order.

constexpr std::string_view kCreateWorkflow = R"(-- name: CreateWorkflow :exec
INSERT INTO workflows (id, name, description, enabled) VALUES (?, ?, ?, ?)
)";

constexpr std::string_view kGetWorkflow = R"(-- name: GetWorkflow :one
SELECT id, name, description, enabled, created_at, updated_at FROM workflows WHERE id = ?
)";

// Selects the same columns in the same order as GetWorkflow, because both fill a Workflow.
constexpr std::string_view kListWorkflows = R"(-- name: ListWorkflows :many
SELECT id, name, description, enabled, created_at, updated_at FROM workflows ORDER BY name ASC
)";

// Overwrites name, description and enabled together, so a caller changing one of them must pass
// the current values of the other two.
constexpr std::string_view kUpdateWorkflow = R"(-- name: UpdateWorkflow :exec
UPDATE workflows SET name = ?, description = ?, enabled = ?, updated_at = datetime('now')
WHERE id = ?
)";

// Names only the workflows table; what becomes of the nodes, edges and runs is decided by the
// schema.
constexpr std::string_view kDeleteWorkflow = R"(-- name: DeleteWorkflow :exec
DELETE FROM workflows WHERE id = ?
)";

// created_at is not listed and is left to the table's default, although ListWorkflowNodes sorts by
// it.
constexpr std::string_view kCreateWorkflowNode = R"(-- name: CreateWorkflowNode :exec
INSERT INTO workflow_nodes (id, workflow_id, type, label, config, position_x, position_y)
VALUES (?, ?, ?, ?, ?, ?, ?)
)";

// workflow_id is not among the updated columns, so a node stays in the workflow it was created in.
constexpr std::string_view kUpdateWorkflowNode = R"(-- name: UpdateWorkflowNode :exec
UPDATE workflow_nodes
SET type = ?, label = ?, config = ?, position_x = ?, position_y = ?, updated_at = datetime('now')
WHERE id = ?
)";

constexpr std::string_view kDeleteWorkflowNode = R"(-- name: DeleteWorkflowNode :exec
DELETE FROM workflow_nodes WHERE id = ?
)";

constexpr std::string_view kListWorkflowNodes = R"(-- name: ListWorkflowNodes :many
SELECT id, workflow_id, type, label, config, position_x, position_y, created_at, updated_at
FROM workflow_nodes WHERE workflow_id = ?
ORDER BY created_at ASC, rowid ASC
)";

// Edges have no update statement here: changing one means deleting it and creating another.
constexpr std::string_view kCreateWorkflowEdge = R"(-- name: CreateWorkflowEdge :exec
INSERT INTO workflow_edges (id, workflow_id, from_node_id, to_node_id, source_port, sort_order)
VALUES (?, ?, ?, ?, ?, ?)
)";

constexpr std::string_view kDeleteWorkflowEdge = R"(-- name: DeleteWorkflowEdge :exec
DELETE FROM workflow_edges WHERE id = ?
)";

// sort_order alone decides the order, so edges that share a value come back in no promised order.
constexpr std::string_view kListWorkflowEdges = R"(-- name: ListWorkflowEdges :many
SELECT id, workflow_id, from_node_id, to_node_id, source_port, sort_order, created_at
FROM workflow_edges WHERE workflow_id = ?
ORDER BY sort_order ASC
)";

// Uses the same ordering as ListWorkflowRuns, so this is the row that list would show first. A
// workflow that has never run gives NoRows.
constexpr std::string_view kGetLatestWorkflowRun = R"(-- name: GetLatestWorkflowRun :one
SELECT id, workflow_id, trigger_type, state, variables, started_at, finished_at, error_message
FROM workflow_runs WHERE workflow_id = ?
ORDER BY started_at DESC, rowid DESC LIMIT 1
)";

// The second parameter is the row limit. In SQLite 0 returns nothing and a negative number removes
// the limit.
constexpr std::string_view kListWorkflowRuns = R"(-- name: ListWorkflowRuns :many
SELECT id, workflow_id, trigger_type, state, variables, started_at, finished_at, error_message
FROM workflow_runs WHERE workflow_id = ?
ORDER BY started_at DESC, rowid DESC LIMIT ?
)";

// Oldest first, so the nodes read in the order they were recorded, whereas runs are listed newest
// first.
constexpr std::string_view kListWorkflowRunNodes = R"(-- name: ListWorkflowRunNodes :many
SELECT id, run_id, node_id, node_type, node_label, state, variables_in, variables_out,
       started_at, finished_at, error_message, created_at
FROM workflow_run_nodes WHERE run_id = ?
ORDER BY created_at ASC, rowid ASC
)";

// Returns one row per trigger node, so an enabled workflow with two triggers appears twice.
// Whether a trigger is really on a schedule is not tested here: its config comes back as stored
// text for the caller to read.
constexpr std::string_view kListScheduledWorkflowTriggers =
    R"(-- name: ListScheduledWorkflowTriggers :many
SELECT w.id AS workflow_id, w.name AS workflow_name, wn.config AS trigger_config
FROM workflow_nodes wn JOIN workflows w ON w.id = wn.workflow_id
WHERE w.enabled = 1 AND wn.type = 'trigger'
)";

// In the order the table gives them.
constexpr std::string_view kListWorkflowGraphNodes = R"(-- name: ListWorkflowGraphNodes :many
SELECT id, type, label, config FROM workflow_nodes WHERE workflow_id = ?
)";

// A run begins as PENDING with an empty JSON object for its variables. started_at is left to the
// table's default, and the run lists sort by it.
constexpr std::string_view kCreateWorkflowRun = R"(-- name: CreateWorkflowRun :exec
INSERT INTO workflow_runs (id, workflow_id, trigger_type, state, variables)
VALUES (?, ?, ?, 'PENDING', '{}')
)";

// finished_at and error_message are overwritten on each call, not just at the end, so every change
// of state must pass the values both columns should hold afterwards.
constexpr std::string_view kUpdateWorkflowRunState = R"(-- name: UpdateWorkflowRunState :exec
UPDATE workflow_runs SET state = ?, finished_at = ?, error_message = ? WHERE id = ?
)";

// Replaces the whole text and does not merge, so the caller passes the complete set of variables.
// The state columns stay as they are.
constexpr std::string_view kUpdateWorkflowRunVariables =
    R"(-- name: UpdateWorkflowRunVariables :exec
UPDATE workflow_runs SET variables = ? WHERE id = ?
)";

// Unlike a run, a node's row starts out as RUNNING, with its start time given by the caller. Type
// and label are copied in, so this history keeps them when the workflow's own node is later edited
// or deleted.
constexpr std::string_view kCreateWorkflowRunNode = R"(-- name: CreateWorkflowRunNode :exec
INSERT INTO workflow_run_nodes (id, run_id, node_id, node_type, node_label, state,
  variables_in, started_at) VALUES (?, ?, ?, ?, ?, 'RUNNING', ?, ?)
)";

constexpr std::string_view kUpdateWorkflowRunNode = R"(-- name: UpdateWorkflowRunNode :exec
UPDATE workflow_run_nodes SET state = ?, variables_out = ?, finished_at = ?,
  error_message = ? WHERE id = ?
)";

// Must run before FailInterruptedWorkflowRuns. The subquery finds nodes through runs that are
// still PENDING or RUNNING; once those runs are FAILED it matches none of them, and a node left
// RUNNING would stay so for good.
constexpr std::string_view kFailInterruptedWorkflowRunNodes =
    R"(-- name: FailInterruptedWorkflowRunNodes :exec
UPDATE workflow_run_nodes SET state = 'FAILED', finished_at = ?, error_message = ?
WHERE state IN ('PENDING', 'RUNNING') AND run_id IN
  (SELECT id FROM workflow_runs WHERE state IN ('PENDING', 'RUNNING'))
)";

// Has no filter on time or workflow: every unfinished run is failed, including one being worked on
// at that moment, so it belongs where no run can be active.
constexpr std::string_view kFailInterruptedWorkflowRuns =
    R"(-- name: FailInterruptedWorkflowRuns :execrows
UPDATE workflow_runs SET state = 'FAILED', finished_at = ?, error_message = ?
WHERE state IN ('PENDING', 'RUNNING')
)";

}  // namespace

base::Status WorkflowQueries::CreateWorkflow(const base::Context& ctx,
                                             const CreateWorkflowParams& arg) const {
  return runExec(db(), ctx, kCreateWorkflow, {arg.ID, arg.Name, arg.Description, arg.Enabled});
}

// An unknown id gives NoRows, unlike the list methods, which return an empty vector.
base::Result<Workflow> WorkflowQueries::GetWorkflow(const base::Context& ctx,
                                                    const std::string& id) const {
  return runOne<Workflow>(db(), ctx, kGetWorkflow, {id});
}

base::Result<std::vector<Workflow>> WorkflowQueries::ListWorkflows(const base::Context& ctx) const {
  return runMany<Workflow>(db(), ctx, kListWorkflows, {});
}

// The id is bound last because its WHERE clause follows the SET list. An unknown id changes
// nothing and still reports success.
base::Status WorkflowQueries::UpdateWorkflow(const base::Context& ctx,
                                             const UpdateWorkflowParams& arg) const {
  return runExec(db(), ctx, kUpdateWorkflow, {arg.Name, arg.Description, arg.Enabled, arg.ID});
}

base::Status WorkflowQueries::DeleteWorkflow(const base::Context& ctx,
                                             const std::string& id) const {
  return runExec(db(), ctx, kDeleteWorkflow, {id});
}

base::Status WorkflowQueries::CreateWorkflowNode(const base::Context& ctx,
                                                 const CreateWorkflowNodeParams& arg) const {
  return runExec(
      db(), ctx, kCreateWorkflowNode,
      {arg.ID, arg.WorkflowID, arg.Type, arg.Label, arg.Config, arg.PositionX, arg.PositionY});
}

// Takes the id last, whereas CreateWorkflowNode takes it first; the lists are not interchangeable.
base::Status WorkflowQueries::UpdateWorkflowNode(const base::Context& ctx,
                                                 const UpdateWorkflowNodeParams& arg) const {
  return runExec(db(), ctx, kUpdateWorkflowNode,
                 {arg.Type, arg.Label, arg.Config, arg.PositionX, arg.PositionY, arg.ID});
}

base::Status WorkflowQueries::DeleteWorkflowNode(const base::Context& ctx,
                                                 const std::string& id) const {
  return runExec(db(), ctx, kDeleteWorkflowNode, {id});
}

base::Result<std::vector<WorkflowNode>> WorkflowQueries::ListWorkflowNodes(
    const base::Context& ctx, const std::string& workflowID) const {
  return runMany<WorkflowNode>(db(), ctx, kListWorkflowNodes, {workflowID});
}

base::Status WorkflowQueries::CreateWorkflowEdge(const base::Context& ctx,
                                                 const CreateWorkflowEdgeParams& arg) const {
  return runExec(
      db(), ctx, kCreateWorkflowEdge,
      {arg.ID, arg.WorkflowID, arg.FromNodeID, arg.ToNodeID, arg.SourcePort, arg.SortOrder});
}

base::Status WorkflowQueries::DeleteWorkflowEdge(const base::Context& ctx,
                                                 const std::string& id) const {
  return runExec(db(), ctx, kDeleteWorkflowEdge, {id});
}

base::Result<std::vector<WorkflowEdge>> WorkflowQueries::ListWorkflowEdges(
    const base::Context& ctx, const std::string& workflowID) const {
  return runMany<WorkflowEdge>(db(), ctx, kListWorkflowEdges, {workflowID});
}

base::Result<WorkflowRun> WorkflowQueries::GetLatestWorkflowRun(
    const base::Context& ctx, const std::string& workflowID) const {
  return runOne<WorkflowRun>(db(), ctx, kGetLatestWorkflowRun, {workflowID});
}

base::Result<std::vector<WorkflowRun>> WorkflowQueries::ListWorkflowRuns(
    const base::Context& ctx, const ListWorkflowRunsParams& arg) const {
  return runMany<WorkflowRun>(db(), ctx, kListWorkflowRuns, {arg.WorkflowID, arg.Limit});
}

base::Result<std::vector<WorkflowRunNode>> WorkflowQueries::ListWorkflowRunNodes(
    const base::Context& ctx, const std::string& runID) const {
  return runMany<WorkflowRunNode>(db(), ctx, kListWorkflowRunNodes, {runID});
}

base::Result<std::vector<ListScheduledWorkflowTriggersRow>>
WorkflowQueries::ListScheduledWorkflowTriggers(const base::Context& ctx) const {
  return runMany<ListScheduledWorkflowTriggersRow>(db(), ctx, kListScheduledWorkflowTriggers, {});
}

// Reads only the four columns that describe a node's work, leaving out the positions and times
// that ListWorkflowNodes returns.
base::Result<std::vector<ListWorkflowGraphNodesRow>> WorkflowQueries::ListWorkflowGraphNodes(
    const base::Context& ctx, const std::string& workflowID) const {
  return runMany<ListWorkflowGraphNodesRow>(db(), ctx, kListWorkflowGraphNodes, {workflowID});
}

base::Status WorkflowQueries::CreateWorkflowRun(const base::Context& ctx,
                                                const CreateWorkflowRunParams& arg) const {
  return runExec(db(), ctx, kCreateWorkflowRun, {arg.ID, arg.WorkflowID, arg.TriggerType});
}

base::Status WorkflowQueries::UpdateWorkflowRunState(
    const base::Context& ctx, const UpdateWorkflowRunStateParams& arg) const {
  return runExec(db(), ctx, kUpdateWorkflowRunState,
                 {arg.State, arg.FinishedAt, arg.ErrorMessage, arg.ID});
}

base::Status WorkflowQueries::UpdateWorkflowRunVariables(
    const base::Context& ctx, const UpdateWorkflowRunVariablesParams& arg) const {
  return runExec(db(), ctx, kUpdateWorkflowRunVariables, {arg.Variables, arg.ID});
}

base::Status WorkflowQueries::CreateWorkflowRunNode(const base::Context& ctx,
                                                    const CreateWorkflowRunNodeParams& arg) const {
  return runExec(
      db(), ctx, kCreateWorkflowRunNode,
      {arg.ID, arg.RunID, arg.NodeID, arg.NodeType, arg.NodeLabel, arg.VariablesIn, arg.StartedAt});
}

// Sets outcome, output variables, finish time and message in one statement, so a reader never sees
// a finished state without the rest.
base::Status WorkflowQueries::UpdateWorkflowRunNode(const base::Context& ctx,
                                                    const UpdateWorkflowRunNodeParams& arg) const {
  return runExec(db(), ctx, kUpdateWorkflowRunNode,
                 {arg.State, arg.VariablesOut, arg.FinishedAt, arg.ErrorMessage, arg.ID});
}

// Takes the same parameter struct as FailInterruptedWorkflowRuns, so one value can give runs and
// nodes the same finish time and message. Running both through WithTx on one transaction keeps a
// failure between them from leaving only the nodes marked.
base::Status WorkflowQueries::FailInterruptedWorkflowRunNodes(
    const base::Context& ctx, const FailInterruptedWorkflowRunsParams& arg) const {
  return runExec(db(), ctx, kFailInterruptedWorkflowRunNodes, {arg.FinishedAt, arg.ErrorMessage});
}

// Calls exec directly to return its row count, which is the number of runs failed; the nodes
// failed beforehand are not included.
base::Result<std::int64_t> WorkflowQueries::FailInterruptedWorkflowRuns(
    const base::Context& ctx, const FailInterruptedWorkflowRunsParams& arg) const {
  return db().exec(ctx, kFailInterruptedWorkflowRuns, {arg.FinishedAt, arg.ErrorMessage});
}

}  // namespace varnel::database::queries
