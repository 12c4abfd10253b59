/*
 * Declares the parameters, the row type and the query class for the audit log. Entries go in
 * through one of two inserts and come out through the filtered list, whose parameters repeat those
 * of the count and add paging. To show a page with its total, pass the same eleven filter values
 * to both.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/database/queries/queries_base.hpp"

namespace varnel::database::queries {

// Holds no time, because the statement stamps the entry when it is inserted.
struct InsertAuditLogParams {
  std::string UserID;
  std::string Username;
  std::string Action;
  std::string Resource;
  std::string ResourceID;
  std::string EntityName;
  std::string Detail;
  std::string IpAddress;
};

// The sign-in service's entries: no user name, entity or address.
struct InsertAccountAuditLogParams {
  std::string UserID;
  std::string Action;
  std::string Resource;
  std::string ResourceID;
  std::string Detail;
};

// Nullable columns arrive as empty text, so a reader cannot tell a missing value from an empty
// one.
#define VN_LIST_AUDIT_LOGS_ROW_FIELDS(X)    \
  X(std::int64_t, ID, "id")                 \
  X(std::string, UserID, "user_id")         \
  X(std::string, Username, "username")      \
  X(std::string, Action, "action")          \
  X(std::string, Resource, "resource")      \
  X(std::string, ResourceID, "resource_id") \
  X(std::string, EntityName, "entity_name") \
  X(std::string, Detail, "detail")          \
  X(std::string, IpAddress, "ip_address")   \
  X(std::string, CreatedAt, "created_at")
VN_RECORD(ListAuditLogsRow, VN_LIST_AUDIT_LOGS_ROW_FIELDS)

// One value per placeholder of the filter: resource (1, 2), action (3, 4), from (5, 6),
// to (7, 8), search text (9, 10, 11). An empty value switches its condition off.
struct CountAuditLogsParams {
  std::string Column1;
  std::string Column2;
  std::string Column3;
  std::string Column4;
  std::string Column5;
  std::string Column6;
  std::string Column7;
  std::string Column8;
  std::string Column9;
  std::string Column10;
  std::string Column11;
};

// The field names matter: the argument helper reads Column1 to Column11 from this type and from
// the count's. A search for "ann" needs Column9, Column10 and Column11 all set to "ann".
struct ListAuditLogsParams {
  std::string Column1;
  std::string Column2;
  std::string Column3;
  std::string Column4;
  std::string Column5;
  std::string Column6;
  std::string Column7;
  std::string Column8;
  std::string Column9;
  std::string Column10;
  std::string Column11;
  // Left at 0, the list is empty; the caller has to set a page size.
  std::int64_t Limit = 0;
  // Rows to skip, not a page number.
  std::int64_t Offset = 0;
};

// The audit log: the web handlers' insert, and the filtered, paged list for the audit page.
class AuditQueries : public virtual QueriesBase {
 public:
  base::Status InsertAuditLog(const base::Context& ctx, const InsertAuditLogParams& arg) const;
  base::Status InsertAccountAuditLog(const base::Context& ctx,
                                     const InsertAccountAuditLogParams& arg) const;
  // Newest entries first.
  base::Result<std::vector<ListAuditLogsRow>> ListAuditLogs(const base::Context& ctx,
                                                            const ListAuditLogsParams& arg) const;
  // Counts matches across all pages.
  base::Result<std::int64_t> CountAuditLogs(const base::Context& ctx,
                                            const CountAuditLogsParams& arg) const;
  base::Result<std::vector<std::string>> GetAuditLogActions(const base::Context& ctx) const;
  // Leaves out entries without a resource.
  base::Result<std::vector<std::string>> GetAuditLogResources(const base::Context& ctx) const;
};

}  // namespace varnel::database::queries
