/*
 * Holds the SQL for user accounts and their sessions and binds each parameter struct to it.
 * Lookups go through runOne or a scalar runner and report NoRows when nothing matches, while
 * writes go through runExec, which does not say whether a row was touched. Sign-in uses these in
 * sequence: find the user by name, store a session, then look the session up by its id on later
 * requests.
 */
#include "internal/database/queries/users.hpp"

#include "internal/database/queries/record_impl.hpp"

namespace varnel::database::queries {

// Generates fromRow and to_json for both row types. The field lists must match the SELECT lists
// below in order: GetUserSignInRow takes id, password and role from columns 0, 1 and 2.
VN_RECORD_IMPL(GetUserSignInRow, VN_GET_USER_SIGN_IN_ROW_FIELDS)
VN_RECORD_IMPL(GetSessionUserRow, VN_GET_SESSION_USER_ROW_FIELDS)

namespace {

// COUNT gives one row even on an empty table, so having no administrator reads as 0 and not as
// NoRows.
constexpr std::string_view kCountAdminUsers = R"(-- name: CountAdminUsers :one
SELECT COUNT(*) FROM users WHERE role = 'admin'
)";

// The role is fixed in the SQL, so callers cannot choose another, and CountAdminUsers counts the
// new row.
constexpr std::string_view kCreateAdminUser = R"(-- name: CreateAdminUser :exec
INSERT INTO users (id, username, password, role) VALUES (?, ?, ?, 'admin')
)";

constexpr std::string_view kGetUserSignIn = R"(-- name: GetUserSignIn :one
SELECT id, password, role FROM users WHERE username = ?
)";

// Leaves updated_at alone, so a sign-in does not look like a change to the account.
constexpr std::string_view kUpdateUserLastLogin = R"(-- name: UpdateUserLastLogin :exec
UPDATE users SET last_login = datetime('now') WHERE id = ?
)";

constexpr std::string_view kGetUserPassword = R"(-- name: GetUserPassword :one
SELECT password FROM users WHERE id = ?
)";

constexpr std::string_view kUpdateUserPassword = R"(-- name: UpdateUserPassword :exec
UPDATE users SET password = ?, updated_at = datetime('now') WHERE id = ?
)";

constexpr std::string_view kCreateSession = R"(-- name: CreateSession :exec
INSERT INTO sessions (id, user_id, ip_address, user_agent, expires_at) VALUES (?, ?, ?, ?, ?)
)";

// The inner join means a session whose user row is gone yields NoRows. COALESCE is there because
// ip_address is read into a plain string, which has no null state. expires_at is returned and not
// compared, so the caller decides whether the session has run out.
constexpr std::string_view kGetSessionUser = R"(-- name: GetSessionUser :one
SELECT s.user_id, u.username, u.role, COALESCE(s.ip_address, '') AS ip_address, s.expires_at
FROM sessions s JOIN users u ON u.id = s.user_id
WHERE s.id = ?
)";

constexpr std::string_view kDeleteSession = R"(-- name: DeleteSession :exec
DELETE FROM sessions WHERE id = ?
)";

}  // namespace

base::Result<std::int64_t> UserQueries::CountAdminUsers(const base::Context& ctx) const {
  return runOneInt(db(), ctx, kCountAdminUsers, {});
}

base::Status UserQueries::CreateAdminUser(const base::Context& ctx,
                                          const CreateAdminUserParams& arg) const {
  return runExec(db(), ctx, kCreateAdminUser, {arg.ID, arg.Username, arg.Password});
}

base::Result<GetUserSignInRow> UserQueries::GetUserSignIn(const base::Context& ctx,
                                                          std::string_view username) const {
  return runOne<GetUserSignInRow>(db(), ctx, kGetUserSignIn, {username});
}

base::Status UserQueries::UpdateUserLastLogin(const base::Context& ctx, std::string_view id) const {
  return runExec(db(), ctx, kUpdateUserLastLogin, {id});
}

base::Result<std::string> UserQueries::GetUserPassword(const base::Context& ctx,
                                                       std::string_view id) const {
  return runOneText(db(), ctx, kGetUserPassword, {id});
}

// The password is bound first and the id second, as in the SQL. Both are strings, so swapping them
// would still compile and would simply match the wrong row or none.
base::Status UserQueries::UpdateUserPassword(const base::Context& ctx,
                                             const UpdateUserPasswordParams& arg) const {
  return runExec(db(), ctx, kUpdateUserPassword, {arg.Password, arg.ID});
}

base::Status UserQueries::CreateSession(const base::Context& ctx,
                                        const CreateSessionParams& arg) const {
  return runExec(db(), ctx, kCreateSession,
                 {arg.ID, arg.UserID, arg.IpAddress, arg.UserAgent, arg.ExpiresAt});
}

base::Result<GetSessionUserRow> UserQueries::GetSessionUser(const base::Context& ctx,
                                                            std::string_view id) const {
  return runOne<GetSessionUserRow>(db(), ctx, kGetSessionUser, {id});
}

// An id without a session still counts as success, so ending a session twice is not an error.
base::Status UserQueries::DeleteSession(const base::Context& ctx, std::string_view id) const {
  return runExec(db(), ctx, kDeleteSession, {id});
}

}  // namespace varnel::database::queries
