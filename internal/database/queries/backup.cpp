/*
 * Holds the SQL for reading whole tables into a backup and for emptying tables before a restore.
 * Each method passes one constant statement, without parameters, to a shared runner: runMany turns
 * the rows into records, runExec reports only success or failure. The statements are independent
 * of each other, so their order and the transaction around them are up to the caller. All go
 * through db(), which lets the same methods run inside a transaction when called on the object
 * that WithTx returns.
 */
#include "internal/database/queries/backup.hpp"

#include "internal/database/queries/record_impl.hpp"

namespace varnel::database::queries {

// The field list comes from the header and names key, then value, the same order as the SELECT
// below.
VN_RECORD_IMPL(ListAllSettingsRow, VN_LIST_ALL_SETTINGS_ROW_FIELDS)

namespace {

// Groups nodes by workflow, oldest first. Nodes of one workflow created in the same second have no
// promised order among themselves.
constexpr std::string_view kListAllWorkflowNodes = R"(-- name: ListAllWorkflowNodes :many
SELECT id, workflow_id, type, label, config, position_x, position_y, created_at, updated_at
FROM workflow_nodes
ORDER BY workflow_id, created_at ASC
)";

// Edges follow their sort_order within a workflow, so equal values there leave the order open.
constexpr std::string_view kListAllWorkflowEdges = R"(-- name: ListAllWorkflowEdges :many
SELECT id, workflow_id, from_node_id, to_node_id, source_port, sort_order, created_at
FROM workflow_edges
ORDER BY workflow_id, sort_order ASC
)";

constexpr std::string_view kListAllSettings = R"(-- name: ListAllSettings :many
SELECT key, value FROM settings ORDER BY key ASC
)";

constexpr std::string_view kListAllNotificationRules = R"(-- name: ListAllNotificationRules :many
SELECT id, pair_id, on_success, on_failure, on_warning, created_at, updated_at
FROM notification_rules
ORDER BY id ASC
)";

// Like the other clearing statements it has no WHERE clause, so it empties the table for every
// workflow at once.
constexpr std::string_view kDeleteAllWorkflowEdges = R"(-- name: DeleteAllWorkflowEdges :exec
DELETE FROM workflow_edges
)";

constexpr std::string_view kDeleteAllWorkflowNodes = R"(-- name: DeleteAllWorkflowNodes :exec
DELETE FROM workflow_nodes
)";

constexpr std::string_view kDeleteAllWorkflows = R"(-- name: DeleteAllWorkflows :exec
DELETE FROM workflows
)";

// Transfer pairs can name a connection as source or destination. They outlive this statement, so a
// restore that clears connections keeps its pairs.
constexpr std::string_view kDeleteAllConnections = R"(-- name: DeleteAllConnections :exec
DELETE FROM connections
)";

constexpr std::string_view kDeleteAllBandwidthSchedules =
    R"(-- name: DeleteAllBandwidthSchedules :exec
DELETE FROM bandwidth_schedules
)";

constexpr std::string_view kDeleteAllSettings = R"(-- name: DeleteAllSettings :exec
DELETE FROM settings
)";

constexpr std::string_view kDeleteAllEmailSettings = R"(-- name: DeleteAllEmailSettings :exec
DELETE FROM email_settings
)";

// Also removes the "global" rule that a new database starts with, not just the rules tied to a
// pair; afterwards the table is empty until rules are inserted again.
constexpr std::string_view kDeleteAllNotificationRules =
    R"(-- name: DeleteAllNotificationRules :exec
DELETE FROM notification_rules
)";

}  // namespace

// An empty table is a success with an empty vector; an error means the query itself failed.
base::Result<std::vector<WorkflowNode>> BackupQueries::ListAllWorkflowNodes(
    const base::Context& ctx) const {
  return runMany<WorkflowNode>(db(), ctx, kListAllWorkflowNodes, {});
}

base::Result<std::vector<WorkflowEdge>> BackupQueries::ListAllWorkflowEdges(
    const base::Context& ctx) const {
  return runMany<WorkflowEdge>(db(), ctx, kListAllWorkflowEdges, {});
}

base::Result<std::vector<ListAllSettingsRow>> BackupQueries::ListAllSettings(
    const base::Context& ctx) const {
  return runMany<ListAllSettingsRow>(db(), ctx, kListAllSettings, {});
}

base::Result<std::vector<NotificationRule>> BackupQueries::ListAllNotificationRules(
    const base::Context& ctx) const {
  return runMany<NotificationRule>(db(), ctx, kListAllNotificationRules, {});
}

// Succeeds on an already empty table too, so a restore may run it without checking for rows first.
base::Status BackupQueries::DeleteAllWorkflowEdges(const base::Context& ctx) const {
  return runExec(db(), ctx, kDeleteAllWorkflowEdges, {});
}

base::Status BackupQueries::DeleteAllWorkflowNodes(const base::Context& ctx) const {
  return runExec(db(), ctx, kDeleteAllWorkflowNodes, {});
}

// Nodes and edges still present go with their workflows, so calling this alone leaves none of them
// behind.
base::Status BackupQueries::DeleteAllWorkflows(const base::Context& ctx) const {
  return runExec(db(), ctx, kDeleteAllWorkflows, {});
}

base::Status BackupQueries::DeleteAllConnections(const base::Context& ctx) const {
  return runExec(db(), ctx, kDeleteAllConnections, {});
}

base::Status BackupQueries::DeleteAllBandwidthSchedules(const base::Context& ctx) const {
  return runExec(db(), ctx, kDeleteAllBandwidthSchedules, {});
}

base::Status BackupQueries::DeleteAllSettings(const base::Context& ctx) const {
  return runExec(db(), ctx, kDeleteAllSettings, {});
}

base::Status BackupQueries::DeleteAllEmailSettings(const base::Context& ctx) const {
  return runExec(db(), ctx, kDeleteAllEmailSettings, {});
}

base::Status BackupQueries::DeleteAllNotificationRules(const base::Context& ctx) const {
  return runExec(db(), ctx, kDeleteAllNotificationRules, {});
}

}  // namespace varnel::database::queries
