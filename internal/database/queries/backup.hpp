#pragma once

#include <string>
#include <vector>

#include "internal/database/queries/notification_rules.hpp"
#include "internal/database/queries/queries_base.hpp"
#include "internal/database/queries/workflows.hpp"

namespace varnel::database::queries {

#define VN_LIST_ALL_SETTINGS_ROW_FIELDS(X) \
  X(std::string, Key, "key")               \
  X(std::string, Value, "value")
VN_RECORD(ListAllSettingsRow, VN_LIST_ALL_SETTINGS_ROW_FIELDS)

// Whole-table listings for the backup export and clearing statements for the restore. The
// restore clears edges, then nodes, then workflows (and inserts in the reverse order); there is
// deliberately no statement that clears transfer pairs, whose deletion would take the job
// history with it.
class BackupQueries : public virtual QueriesBase {
 public:
  base::Result<std::vector<WorkflowNode>> ListAllWorkflowNodes(const base::Context& ctx) const;
  base::Result<std::vector<WorkflowEdge>> ListAllWorkflowEdges(const base::Context& ctx) const;
  base::Result<std::vector<ListAllSettingsRow>> ListAllSettings(const base::Context& ctx) const;
  base::Result<std::vector<NotificationRule>> ListAllNotificationRules(
      const base::Context& ctx) const;

  base::Status DeleteAllWorkflowEdges(const base::Context& ctx) const;
  base::Status DeleteAllWorkflowNodes(const base::Context& ctx) const;
  // Also removes every workflow run and its node steps (cascade).
  base::Status DeleteAllWorkflows(const base::Context& ctx) const;
  base::Status DeleteAllConnections(const base::Context& ctx) const;
  base::Status DeleteAllBandwidthSchedules(const base::Context& ctx) const;
  base::Status DeleteAllSettings(const base::Context& ctx) const;
  base::Status DeleteAllEmailSettings(const base::Context& ctx) const;
  base::Status DeleteAllNotificationRules(const base::Context& ctx) const;
};

}  // namespace varnel::database::queries
