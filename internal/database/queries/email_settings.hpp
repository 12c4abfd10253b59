/*
 * Declares the email settings record, the arguments for writing it and the three queries on it. A
 * caller reads first: a NoRows error means that nothing has been saved yet and a create is needed,
 * otherwise an update with the row's ID replaces the values.
 */
#pragma once

#include <cstdint>
#include <string>

#include "internal/database/queries/queries_base.hpp"

namespace varnel::database::queries {

// The timestamps are parsed into base::SysTime, so they compare as times and appear in JSON as
// "2026-03-05T07:08:09Z", not in the stored "2026-03-05 07:08:09" form.
#define VN_EMAIL_SETTING_FIELDS(X)            \
  X(std::string, ID, "id")                    \
  X(std::string, SmtpHost, "smtp_host")       \
  X(std::int64_t, SmtpPort, "smtp_port")      \
  X(std::string, FromAddress, "from_address") \
  X(std::string, FromName, "from_name")       \
  X(std::string, Username, "username")        \
  X(std::string, Password, "password")        \
  X(std::string, Encryption, "encryption")    \
  X(std::string, Recipients, "recipients")    \
  X(std::int64_t, Enabled, "enabled")         \
  X(base::SysTime, CreatedAt, "created_at")   \
  X(base::SysTime, UpdatedAt, "updated_at")
VN_RECORD(EmailSetting, VN_EMAIL_SETTING_FIELDS)

struct CreateEmailSettingsParams {
  std::string ID;
  std::string SmtpHost;
  std::int64_t SmtpPort = 0;
  std::string FromAddress;
  std::string FromName;
  std::string Username;
  std::string Password;
  std::string Encryption;
  std::string Recipients;
  std::int64_t Enabled = 0;
};

// An update writes every member, so one left at its default overwrites the stored value, including
// the password. ID only selects the row.
struct UpdateEmailSettingsParams {
  std::string SmtpHost;
  std::int64_t SmtpPort = 0;
  std::string FromAddress;
  std::string FromName;
  std::string Username;
  std::string Password;
  std::string Encryption;
  std::string Recipients;
  std::int64_t Enabled = 0;
  std::string ID;
};

// The SMTP server and recipients; the table is used as a single row.
class EmailSettingQueries : public virtual QueriesBase {
 public:
  base::Result<EmailSetting> GetEmailSettings(const base::Context& ctx) const;
  base::Status CreateEmailSettings(const base::Context& ctx,
                                   const CreateEmailSettingsParams& arg) const;
  base::Status UpdateEmailSettings(const base::Context& ctx,
                                   const UpdateEmailSettingsParams& arg) const;
};

}  // namespace varnel::database::queries
