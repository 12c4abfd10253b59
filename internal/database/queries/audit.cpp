/*
 * Writes audit log entries and reads them back filtered, a page at a time, with a matching total
 * and the values for the filter choices. The list and the count are built from one filter macro
 * and take their arguments from one helper, so a page and its total apply the same conditions.
 * Placeholders are plain question marks bound by position, which makes the order of each argument
 * list part of the statement's meaning.
 */
#include "internal/database/queries/audit.hpp"

#include "internal/database/queries/record_impl.hpp"

namespace varnel::database::queries {

VN_RECORD_IMPL(ListAuditLogsRow, VN_LIST_AUDIT_LOGS_ROW_FIELDS)

namespace {

// SQLite sets the time itself, in UTC as "YYYY-MM-DD HH:MM:SS", the form in which the list's from
// and to values are compared as text.
constexpr std::string_view kInsertAuditLog = R"(-- name: InsertAuditLog :exec
INSERT INTO audit_log
  (user_id, username, action, resource, resource_id, entity_name, detail, ip_address, created_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, datetime('now'))
)";

// The columns left out, the time among them, take the table's defaults.
constexpr std::string_view kInsertAccountAuditLog = R"(-- name: InsertAccountAuditLog :exec
INSERT INTO audit_log (user_id, action, resource, resource_id, detail) VALUES (?, ?, ?, ?, ?)
)";

// Shared by the list and the count. The search text goes between the LIKE wildcards as given:
// "%" and "_" in it act as wildcards, as the audit page intends.
#define VN_AUDIT_FILTER                                                          \
  "WHERE (CAST(? AS TEXT) = '' OR resource = CAST(? AS TEXT))\n"                 \
  "  AND (CAST(? AS TEXT) = '' OR action = CAST(? AS TEXT))\n"                   \
  "  AND (CAST(? AS TEXT) = '' OR created_at >= CAST(? AS TEXT))\n"              \
  "  AND (CAST(? AS TEXT) = '' OR created_at <= CAST(? AS TEXT))\n"              \
  "  AND (CAST(? AS TEXT) = '' OR username LIKE '%' || CAST(? AS TEXT) || '%'\n" \
  "       OR entity_name LIKE '%' || CAST(? AS TEXT) || '%')\n"

// Rows of one second come newest first by id, so pages never overlap.
constexpr std::string_view kListAuditLogs =
    "-- name: ListAuditLogs :many\n"
    "SELECT id, COALESCE(user_id, '') AS user_id, COALESCE(username, '') AS username, action,\n"
    "  COALESCE(resource, '') AS resource, COALESCE(resource_id, '') AS resource_id,\n"
    "  COALESCE(entity_name, '') AS entity_name, COALESCE(detail, '') AS detail,\n"
    "  COALESCE(ip_address, '') AS ip_address, created_at\n"
    "FROM audit_log\n" VN_AUDIT_FILTER
    "ORDER BY created_at DESC, id DESC\n"
    "LIMIT ? OFFSET ?\n";

// No ORDER BY or LIMIT here: the count covers all matching rows, not one page.
constexpr std::string_view kCountAuditLogs =
    "-- name: CountAuditLogs :one\n"
    "SELECT COUNT(*) FROM audit_log\n" VN_AUDIT_FILTER;

#undef VN_AUDIT_FILTER

constexpr std::string_view kGetAuditLogActions = R"(-- name: GetAuditLogActions :many
SELECT DISTINCT action FROM audit_log ORDER BY action
)";

// The comparison also drops rows with a null resource, since NULL != '' is not true in SQL.
constexpr std::string_view kGetAuditLogResources = R"(-- name: GetAuditLogResources :many
SELECT DISTINCT resource FROM audit_log WHERE resource != '' ORDER BY resource
)";

// A template because the list and count parameters are separate types that share the names Column1
// to Column11. The order is that of the placeholders in the filter, so a condition added there
// needs its values added here at the same place.
template <typename P>
Args filterArgs(const P& p) {
  return {p.Column1, p.Column2, p.Column3, p.Column4,  p.Column5, p.Column6,
          p.Column7, p.Column8, p.Column9, p.Column10, p.Column11};
}

}  // namespace

// The eight values follow the statement's column list; the ninth column, the time, has no
// placeholder.
base::Status AuditQueries::InsertAuditLog(const base::Context& ctx,
                                          const InsertAuditLogParams& arg) const {
  return runExec(db(), ctx, kInsertAuditLog,
                 {arg.UserID, arg.Username, arg.Action, arg.Resource, arg.ResourceID,
                  arg.EntityName, arg.Detail, arg.IpAddress});
}

base::Status AuditQueries::InsertAccountAuditLog(const base::Context& ctx,
                                                 const InsertAccountAuditLogParams& arg) const {
  return runExec(db(), ctx, kInsertAccountAuditLog,
                 {arg.UserID, arg.Action, arg.Resource, arg.ResourceID, arg.Detail});
}

base::Result<std::vector<ListAuditLogsRow>> AuditQueries::ListAuditLogs(
    const base::Context& ctx, const ListAuditLogsParams& arg) const {
  // The page size and offset must come after the eleven filter values, as placeholders 12 and 13.
  // With a size of 50, the second page has an offset of 50.
  auto args = filterArgs(arg);
  args.emplace_back(arg.Limit);
  args.emplace_back(arg.Offset);
  return runMany<ListAuditLogsRow>(db(), ctx, kListAuditLogs, args);
}

// COUNT gives one row even when nothing matches, so an empty log is 0 and not an error.
base::Result<std::int64_t> AuditQueries::CountAuditLogs(const base::Context& ctx,
                                                        const CountAuditLogsParams& arg) const {
  return runOneInt(db(), ctx, kCountAuditLogs, filterArgs(arg));
}

// Offers only actions that occur in the log, sorted by name.
base::Result<std::vector<std::string>> AuditQueries::GetAuditLogActions(
    const base::Context& ctx) const {
  return runManyText(db(), ctx, kGetAuditLogActions, {});
}

base::Result<std::vector<std::string>> AuditQueries::GetAuditLogResources(
    const base::Context& ctx) const {
  return runManyText(db(), ctx, kGetAuditLogResources, {});
}

}  // namespace varnel::database::queries
