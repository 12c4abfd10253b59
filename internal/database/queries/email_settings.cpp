/*
 * Holds the SQL for the email settings row and the methods that run it. Each method passes its
 * statement and a positional argument list to a shared helper: runOne builds a record from the row
 * read, runExec reports only success or failure. The argument order must match the placeholders
 * exactly, because nothing binds by name.
 */
#include "internal/database/queries/email_settings.hpp"

#include "internal/database/queries/record_impl.hpp"

namespace varnel::database::queries {

VN_RECORD_IMPL(EmailSetting, VN_EMAIL_SETTING_FIELDS)

namespace {

// The columns are listed in the order of VN_EMAIL_SETTING_FIELDS. LIMIT 1 without ORDER BY is
// enough as long as the table holds a single row.
constexpr std::string_view kGetEmailSettings = R"(-- name: GetEmailSettings :one
SELECT id, smtp_host, smtp_port, from_address, from_name, username, password, encryption,
  recipients, enabled, created_at, updated_at
FROM email_settings LIMIT 1
)";

// SQLite keeps 'now' fixed within one statement, so both timestamps start out equal.
constexpr std::string_view kCreateEmailSettings = R"(-- name: CreateEmailSettings :exec
INSERT INTO email_settings
  (id, smtp_host, smtp_port, from_address, from_name, username, password, encryption,
   recipients, enabled, created_at, updated_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, datetime('now'), datetime('now'))
)";

// Leaves created_at alone; an id that matches nothing changes no row and is not an error.
constexpr std::string_view kUpdateEmailSettings = R"(-- name: UpdateEmailSettings :exec
UPDATE email_settings
SET smtp_host = ?, smtp_port = ?, from_address = ?, from_name = ?, username = ?, password = ?,
  encryption = ?, recipients = ?, enabled = ?, updated_at = datetime('now')
WHERE id = ?
)";

}  // namespace

base::Result<EmailSetting> EmailSettingQueries::GetEmailSettings(const base::Context& ctx) const {
  return runOne<EmailSetting>(db(), ctx, kGetEmailSettings, {});
}

base::Status EmailSettingQueries::CreateEmailSettings(const base::Context& ctx,
                                                      const CreateEmailSettingsParams& arg) const {
  return runExec(db(), ctx, kCreateEmailSettings,
                 {arg.ID, arg.SmtpHost, arg.SmtpPort, arg.FromAddress, arg.FromName, arg.Username,
                  arg.Password, arg.Encryption, arg.Recipients, arg.Enabled});
}

base::Status EmailSettingQueries::UpdateEmailSettings(const base::Context& ctx,
                                                      const UpdateEmailSettingsParams& arg) const {
  // ID goes last because the WHERE placeholder follows all those in SET.
  return runExec(db(), ctx, kUpdateEmailSettings,
                 {arg.SmtpHost, arg.SmtpPort, arg.FromAddress, arg.FromName, arg.Username,
                  arg.Password, arg.Encryption, arg.Recipients, arg.Enabled, arg.ID});
}

}  // namespace varnel::database::queries
