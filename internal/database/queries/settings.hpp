#pragma once

#include <string>
#include <string_view>

#include "internal/database/queries/queries_base.hpp"

namespace varnel::database::queries {

// The settings row that holds the credential key the stored secrets are sealed with.
inline constexpr std::string_view kCredentialKeySetting = "encryption_key";

struct UpsertSettingParams {
  std::string Key;
  std::string Value;
};

// The settings table, and ending a user's sessions.
class SettingQueries : public virtual QueriesBase {
 public:
  // NoRows when the key has no row (start-up then makes the credential key).
  base::Result<std::string> GetSetting(const base::Context& ctx, std::string_view key) const;
  base::Status UpsertSetting(const base::Context& ctx, const UpsertSettingParams& arg) const;
  base::Status DeleteUserSessions(const base::Context& ctx, std::string_view userID) const;
};

}  // namespace varnel::database::queries
