/*
 * Declares the records, parameter structs and query class through which workflow graphs and their
 * runs are stored and read back. An X-macro field list pairs a member with its column name, and
 * VN_RECORD turns the list into a record; writes take a parameter struct or a bare id. Writes
 * return a Status and reads a Result, which has to be tested before its value is used. A run and
 * its steps have rows separate from the graph, tied to it by ids.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/database/queries/queries_base.hpp"

namespace varnel::database::queries {

// An entry gives the C++ type, the member name and the column name. Entry order matters beyond
// layout: for WorkflowRun the test compares a complete JSON dump, whose keys follow the list's
// order and use the column names.
#define VN_WORKFLOW_FIELDS(X)                \
  X(std::string, ID, "id")                   \
  X(std::string, Name, "name")               \
  X(std::string, Description, "description") \
  X(std::int64_t, Enabled, "enabled")        \
  X(std::string, CreatedAt, "created_at")    \
  X(std::string, UpdatedAt, "updated_at")
VN_RECORD(Workflow, VN_WORKFLOW_FIELDS)

#define VN_WORKFLOW_NODE_FIELDS(X)          \
  X(std::string, ID, "id")                  \
  X(std::string, WorkflowID, "workflow_id") \
  X(std::string, Type, "type")              \
  X(std::string, Label, "label")            \
  X(std::string, Config, "config")          \
  X(double, PositionX, "position_x")        \
  X(double, PositionY, "position_y")        \
  X(std::string, CreatedAt, "created_at")   \
  X(std::string, UpdatedAt, "updated_at")
VN_RECORD(WorkflowNode, VN_WORKFLOW_NODE_FIELDS)

#define VN_WORKFLOW_EDGE_FIELDS(X)           \
  X(std::string, ID, "id")                   \
  X(std::string, WorkflowID, "workflow_id")  \
  X(std::string, FromNodeID, "from_node_id") \
  X(std::string, ToNodeID, "to_node_id")     \
  X(std::string, SourcePort, "source_port")  \
  X(std::int64_t, SortOrder, "sort_order")   \
  X(std::string, CreatedAt, "created_at")
VN_RECORD(WorkflowEdge, VN_WORKFLOW_EDGE_FIELDS)

#define VN_WORKFLOW_RUN_FIELDS(X)             \
  X(std::string, ID, "id")                    \
  X(std::string, WorkflowID, "workflow_id")   \
  X(std::string, TriggerType, "trigger_type") \
  X(std::string, State, "state")              \
  X(std::string, Variables, "variables")      \
  X(std::string, StartedAt, "started_at")     \
  X(NullString, FinishedAt, "finished_at")    \
  X(std::string, ErrorMessage, "error_message")
VN_RECORD(WorkflowRun, VN_WORKFLOW_RUN_FIELDS)

#define VN_WORKFLOW_RUN_NODE_FIELDS(X)          \
  X(std::string, ID, "id")                      \
  X(std::string, RunID, "run_id")               \
  X(std::string, NodeID, "node_id")             \
  X(std::string, NodeType, "node_type")         \
  X(std::string, NodeLabel, "node_label")       \
  X(std::string, State, "state")                \
  X(std::string, VariablesIn, "variables_in")   \
  X(std::string, VariablesOut, "variables_out") \
  X(NullString, StartedAt, "started_at")        \
  X(NullString, FinishedAt, "finished_at")      \
  X(std::string, ErrorMessage, "error_message") \
  X(std::string, CreatedAt, "created_at")
VN_RECORD(WorkflowRunNode, VN_WORKFLOW_RUN_NODE_FIELDS)

#define VN_LIST_SCHEDULED_WORKFLOW_TRIGGERS_ROW_FIELDS(X) \
  X(std::string, WorkflowID, "workflow_id")               \
  X(std::string, WorkflowName, "workflow_name")           \
  X(std::string, TriggerConfig, "trigger_config")
VN_RECORD(ListScheduledWorkflowTriggersRow, VN_LIST_SCHEDULED_WORKFLOW_TRIGGERS_ROW_FIELDS)

struct CreateWorkflowParams {
  // The caller picks the id: CreateWorkflow returns a bare Status, so no generated id could come
  // back.
  std::string ID;
  std::string Name;
  std::string Description;
  // An integer used as a flag. Left at 0 the workflow is created disabled, and
  // ListScheduledWorkflowTriggers passes over its trigger nodes.
  std::int64_t Enabled = 0;
};

// ID stands last here but first in CreateWorkflowParams. The tests fill these structs by position,
// and strings in the wrong places would still compile, so keep the order when adding members.
struct UpdateWorkflowParams {
  std::string Name;
  std::string Description;
  std::int64_t Enabled = 0;
  std::string ID;
};

struct CreateWorkflowNodeParams {
  std::string ID;
  std::string WorkflowID;
  std::string Type;
  std::string Label;
  std::string Config;
  double PositionX = 0;
  double PositionY = 0;
};

// There is no WorkflowID, so an update cannot move a node to another workflow. No member can be
// marked as unchanged either: a caller that moves a node passes its type, label and config again.
struct UpdateWorkflowNodeParams {
  std::string Type;
  std::string Label;
  std::string Config;
  double PositionX = 0;
  double PositionY = 0;
  std::string ID;
};

// The edge runs from FromNodeID to ToNodeID. Both are plain strings side by side, so swapping them
// reverses the edge without a compile error.
struct CreateWorkflowEdgeParams {
  std::string ID;
  std::string WorkflowID;
  std::string FromNodeID;
  std::string ToNodeID;
  std::string SourcePort;
  std::int64_t SortOrder = 0;
};

// A narrower row than WorkflowNode, without position, timestamps or workflow id; the caller of
// ListWorkflowGraphNodes already has the last of these.
#define VN_LIST_WORKFLOW_GRAPH_NODES_ROW_FIELDS(X) \
  X(std::string, ID, "id")                         \
  X(std::string, Type, "type")                     \
  X(std::string, Label, "label")                   \
  X(std::string, Config, "config")
VN_RECORD(ListWorkflowGraphNodesRow, VN_LIST_WORKFLOW_GRAPH_NODES_ROW_FIELDS)

struct CreateWorkflowRunParams {
  // State, variables and start time have no member here, so a new run's initial values are not the
  // caller's to choose.
  std::string ID;
  std::string WorkflowID;
  std::string TriggerType;
};

// FinishedAt is NULL for a state that is not final.
struct UpdateWorkflowRunStateParams {
  std::string State;
  // The Valid flag decides between NULL and a time. A finished run carries a pair such as
  // {"2026-01-01 10:00:05", true}.
  NullString FinishedAt;
  std::string ErrorMessage;
  std::string ID;
};

// Separate from the state update, so variables can be saved without restating the run's state,
// finish time and error.
struct UpdateWorkflowRunVariablesParams {
  std::string Variables;
  std::string ID;
};

// The step carries its own node type and label, so it can be read without the node. NodeID need
// not name an existing node: the tests store steps for a node that was not created.
struct CreateWorkflowRunNodeParams {
  std::string ID;
  std::string RunID;
  std::string NodeID;
  std::string NodeType;
  std::string NodeLabel;
  std::string VariablesIn;
  std::string StartedAt;
};

// FinishedAt has no Valid flag here, unlike in UpdateWorkflowRunStateParams, so the caller needs a
// finish time at hand.
struct UpdateWorkflowRunNodeParams {
  std::string State;
  std::string VariablesOut;
  std::string FinishedAt;
  std::string ErrorMessage;
  std::string ID;
};

// Shared by both FailInterrupted calls; passing the same value to both gives steps and runs the
// same time and message.
struct FailInterruptedWorkflowRunsParams {
  std::string FinishedAt;
  std::string ErrorMessage;
};

struct ListWorkflowRunsParams {
  std::string WorkflowID;
  // Counts from the newest run: with three runs and a limit of 2, the oldest is left out. Set it
  // explicitly rather than rely on the 0.
  std::int64_t Limit = 0;
};

// Workflows, their nodes and edges, and the runs the executor records.
class WorkflowQueries : public virtual QueriesBase {
 public:
  base::Status CreateWorkflow(const base::Context& ctx, const CreateWorkflowParams& arg) const;
  // An unknown id is an error of kind NoRows, not an empty Workflow.
  base::Result<Workflow> GetWorkflow(const base::Context& ctx, const std::string& id) const;
  base::Result<std::vector<Workflow>> ListWorkflows(const base::Context& ctx) const;
  // Succeeds for an unknown id too, so success does not prove that a row changed.
  base::Status UpdateWorkflow(const base::Context& ctx, const UpdateWorkflowParams& arg) const;
  // Takes the workflow's nodes, edges, runs and run steps with it.
  base::Status DeleteWorkflow(const base::Context& ctx, const std::string& id) const;

  base::Status CreateWorkflowNode(const base::Context& ctx,
                                  const CreateWorkflowNodeParams& arg) const;
  base::Status UpdateWorkflowNode(const base::Context& ctx,
                                  const UpdateWorkflowNodeParams& arg) const;
  base::Status DeleteWorkflowNode(const base::Context& ctx, const std::string& id) const;
  // In creation order, also for nodes created within the same second.
  base::Result<std::vector<WorkflowNode>> ListWorkflowNodes(const base::Context& ctx,
                                                            const std::string& workflowID) const;
  base::Status CreateWorkflowEdge(const base::Context& ctx,
                                  const CreateWorkflowEdgeParams& arg) const;
  base::Status DeleteWorkflowEdge(const base::Context& ctx, const std::string& id) const;
  base::Result<std::vector<WorkflowEdge>> ListWorkflowEdges(const base::Context& ctx,
                                                            const std::string& workflowID) const;

  // NoRows until the workflow has a run. Of two runs with the same start time, the one inserted
  // later counts as the latest.
  base::Result<WorkflowRun> GetLatestWorkflowRun(const base::Context& ctx,
                                                 const std::string& workflowID) const;
  base::Result<std::vector<WorkflowRun>> ListWorkflowRuns(const base::Context& ctx,
                                                          const ListWorkflowRunsParams& arg) const;
  // Oldest first, the reverse of ListWorkflowRuns. An unknown run id gives an empty list, not an
  // error.
  base::Result<std::vector<WorkflowRunNode>> ListWorkflowRunNodes(const base::Context& ctx,
                                                                  const std::string& runID) const;
  // A row stands for a trigger node, not a workflow: two trigger nodes in one enabled workflow
  // give two rows with the same WorkflowID.
  base::Result<std::vector<ListScheduledWorkflowTriggersRow>> ListScheduledWorkflowTriggers(
      const base::Context& ctx) const;

  // What the executor reads and records of a run.
  base::Result<std::vector<ListWorkflowGraphNodesRow>> ListWorkflowGraphNodes(
      const base::Context& ctx, const std::string& workflowID) const;
  // Comes first for a run, since the later updates and the step rows refer to its ID.
  base::Status CreateWorkflowRun(const base::Context& ctx,
                                 const CreateWorkflowRunParams& arg) const;
  base::Status UpdateWorkflowRunState(const base::Context& ctx,
                                      const UpdateWorkflowRunStateParams& arg) const;
  base::Status UpdateWorkflowRunVariables(const base::Context& ctx,
                                          const UpdateWorkflowRunVariablesParams& arg) const;
  base::Status CreateWorkflowRunNode(const base::Context& ctx,
                                     const CreateWorkflowRunNodeParams& arg) const;
  base::Status UpdateWorkflowRunNode(const base::Context& ctx,
                                     const UpdateWorkflowRunNodeParams& arg) const;
  // The unfinished steps of unfinished runs; they are found through their runs' states, so
  // before FailInterruptedWorkflowRuns.
  base::Status FailInterruptedWorkflowRunNodes(const base::Context& ctx,
                                               const FailInterruptedWorkflowRunsParams& arg) const;
  // How many runs it ended.
  base::Result<std::int64_t> FailInterruptedWorkflowRuns(
      const base::Context& ctx, const FailInterruptedWorkflowRunsParams& arg) const;
};

}  // namespace varnel::database::queries
