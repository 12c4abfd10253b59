/*
 * Stores, reads and updates connections. Statements that return a connection share one column
 * list, so creating, updating, fetching and listing all fill the same record. Parameters are bound
 * by position and must follow the placeholders of each statement. Two narrow updates change single
 * facts, the time of the last test and the resolved base path, without rewriting the rest of the
 * row.
 */
#include "internal/database/queries/connections.hpp"

#include "internal/database/queries/record_impl.hpp"

namespace varnel::database::queries {

VN_RECORD_IMPL(Connection, VN_CONNECTION_FIELDS)

namespace {

// Shared by every SELECT and RETURNING that yields a Connection, so a new column is added here
// once, together with its place in the record's field list. As a macro it joins with the
// neighbouring string literals at compile time, which is why those statements are not raw strings.
#define VN_CONNECTION_COLUMNS                                                                \
  "id, name, protocol, host, port, base_path, username, password, domain, notes, enabled,\n" \
  "  tested_at, created_at, updated_at, auth_method, ssh_key, ssh_passphrase, base_real_path"

constexpr std::string_view kCountConnections = R"(-- name: CountConnections :one
SELECT COUNT(*) FROM connections
)";

// Fifteen values are bound; the two timestamps come from the database within the same statement
// and so start out equal. RETURNING hands back the stored row without a second query.
constexpr std::string_view kCreateConnection =
    "-- name: CreateConnection :one\n"
    "INSERT INTO connections (id, name, protocol, host, port, base_path, username, password,\n"
    "  domain, notes, enabled, auth_method, ssh_key, ssh_passphrase, base_real_path, created_at,\n"
    "  updated_at)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, datetime('now'), datetime('now'))\n"
    "RETURNING " VN_CONNECTION_COLUMNS "\n";

constexpr std::string_view kDeleteConnection = R"(-- name: DeleteConnection :exec
DELETE FROM connections WHERE id = ?
)";

constexpr std::string_view kGetConnection =
    "-- name: GetConnection :one\n"
    "SELECT " VN_CONNECTION_COLUMNS
    "\n"
    "FROM connections WHERE id = ?\n";

// Includes disabled connections; ListEnabledConnections is the variant that leaves them out.
constexpr std::string_view kListConnections =
    "-- name: ListConnections :many\n"
    "SELECT " VN_CONNECTION_COLUMNS
    "\n"
    "FROM connections ORDER BY name ASC\n";

constexpr std::string_view kListEnabledConnections =
    "-- name: ListEnabledConnections :many\n"
    "SELECT " VN_CONNECTION_COLUMNS
    "\n"
    "FROM connections WHERE enabled = 1 ORDER BY name ASC\n";

// Writes every editable column, the password, key and passphrase included. A caller that wants to
// keep a stored secret has to pass it in again, since an empty value replaces it. tested_at is
// left alone, so an edit does not erase the time of the last test.
constexpr std::string_view kUpdateConnection =
    "-- name: UpdateConnection :one\n"
    "UPDATE connections SET name = ?, protocol = ?, host = ?, port = ?, base_path = ?,\n"
    "  username = ?, password = ?, domain = ?, notes = ?, enabled = ?, auth_method = ?,\n"
    "  ssh_key = ?, ssh_passphrase = ?, base_real_path = ?, updated_at = datetime('now')\n"
    "WHERE id = ?\n"
    "RETURNING " VN_CONNECTION_COLUMNS "\n";

// Moves updated_at too, so a connection test counts as a change to the row.
constexpr std::string_view kUpdateConnectionTestedAt =
    R"(-- name: UpdateConnectionTestedAt :exec
UPDATE connections SET tested_at = datetime('now'), updated_at = datetime('now') WHERE id = ?
)";

// The condition on the empty value makes this a write-once update: with '' stored, recording
// "/mnt/a" takes effect, and a later "/mnt/b" matches no row and changes nothing. updated_at stays
// as it was.
constexpr std::string_view kRecordConnectionBaseRealPath =
    R"(-- name: RecordConnectionBaseRealPath :exec
UPDATE connections SET base_real_path = ? WHERE id = ? AND base_real_path = ''
)";

#undef VN_CONNECTION_COLUMNS

}  // namespace

// COUNT(*) yields one row even for an empty table, so no connections means 0 and not an error.
base::Result<std::int64_t> ConnectionQueries::CountConnections(const base::Context& ctx) const {
  return runOneInt(db(), ctx, kCountConnections, {});
}

base::Result<Connection> ConnectionQueries::CreateConnection(
    const base::Context& ctx, const CreateConnectionParams& arg) const {
  return runOne<Connection>(db(), ctx, kCreateConnection,
                            {arg.ID, arg.Name, arg.Protocol, arg.Host, arg.Port, arg.BasePath,
                             arg.Username, arg.Password, arg.Domain, arg.Notes, arg.Enabled,
                             arg.AuthMethod, arg.SshKey, arg.SshPassphrase, arg.BaseRealPath});
}

// Unknown ids are not reported: the statement then deletes nothing and still succeeds.
base::Status ConnectionQueries::DeleteConnection(const base::Context& ctx,
                                                 std::string_view id) const {
  return runExec(db(), ctx, kDeleteConnection, {id});
}

base::Result<Connection> ConnectionQueries::GetConnection(const base::Context& ctx,
                                                          std::string_view id) const {
  return runOne<Connection>(db(), ctx, kGetConnection, {id});
}

base::Result<std::vector<Connection>> ConnectionQueries::ListConnections(
    const base::Context& ctx) const {
  return runMany<Connection>(db(), ctx, kListConnections, {});
}

base::Result<std::vector<Connection>> ConnectionQueries::ListEnabledConnections(
    const base::Context& ctx) const {
  return runMany<Connection>(db(), ctx, kListEnabledConnections, {});
}

base::Result<Connection> ConnectionQueries::UpdateConnection(
    const base::Context& ctx, const UpdateConnectionParams& arg) const {
  // Same order as the SET clause, with the id last for the WHERE clause. Most of these are texts,
  // so a swapped pair would compile and end up in the wrong columns.
  return runOne<Connection>(db(), ctx, kUpdateConnection,
                            {arg.Name, arg.Protocol, arg.Host, arg.Port, arg.BasePath, arg.Username,
                             arg.Password, arg.Domain, arg.Notes, arg.Enabled, arg.AuthMethod,
                             arg.SshKey, arg.SshPassphrase, arg.BaseRealPath, arg.ID});
}

// Takes no time from the caller; the database clock sets both columns in UTC.
base::Status ConnectionQueries::UpdateConnectionTestedAt(const base::Context& ctx,
                                                         std::string_view id) const {
  return runExec(db(), ctx, kUpdateConnectionTestedAt, {id});
}

base::Status ConnectionQueries::RecordConnectionBaseRealPath(const base::Context& ctx,
                                                             std::string_view id,
                                                             std::string_view realPath) const {
  // The path is bound before the id, the reverse of the method's own parameters, because SET
  // precedes WHERE. Success does not mean that the path was stored: an existing one is kept
  // silently.
  return runExec(db(), ctx, kRecordConnectionBaseRealPath, {realPath, id});
}

}  // namespace varnel::database::queries
