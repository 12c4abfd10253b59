/*
 * Reads and writes the key/value settings table and deletes a user's rows from sessions. Arguments
 * are bound in the order of the question marks, and db() decides whether a statement runs on the
 * database or inside a transaction.
 */
#include "internal/database/queries/settings.hpp"

namespace varnel::database::queries {

namespace {

constexpr std::string_view kGetSetting = R"(-- name: GetSetting :one
SELECT value FROM settings WHERE key = ?
)";

// Writing 70 and then 85 under one key leaves a single row holding 85: the conflict on key turns
// the second insert into an update, and excluded.value is the value that insert carried.
constexpr std::string_view kUpsertSetting = R"(-- name: UpsertSetting :exec
INSERT INTO settings (key, value, updated_at) VALUES (?, ?, datetime('now'))
ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = datetime('now')
)";

constexpr std::string_view kDeleteUserSessions = R"(-- name: DeleteUserSessions :exec
DELETE FROM sessions WHERE user_id = ?
)";

}  // namespace

base::Result<std::string> SettingQueries::GetSetting(const base::Context& ctx,
                                                     std::string_view key) const {
  return runOneText(db(), ctx, kGetSetting, {key});
}

base::Status SettingQueries::UpsertSetting(const base::Context& ctx,
                                           const UpsertSettingParams& arg) const {
  return runExec(db(), ctx, kUpsertSetting, {arg.Key, arg.Value});
}

base::Status SettingQueries::DeleteUserSessions(const base::Context& ctx,
                                                std::string_view userID) const {
  return runExec(db(), ctx, kDeleteUserSessions, {userID});
}

}  // namespace varnel::database::queries
