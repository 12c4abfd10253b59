#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/database/queries/queries.hpp"
#include "internal/email/smtp_config.hpp"
#include "internal/http/router.hpp"
#include "internal/server/handler_env.hpp"
#include "internal/update/status.hpp"

namespace varnel::server {

// The settings page, its four forms (password, priority, e-mail, notification rules) and the
// e-mail test.
void addSettingsRoutes(const HandlerEnv& env, http::Group& signedIn);

// The stored SMTP password for a test of cfg: only when the test goes to the stored account
// (same host, port, user and encryption), so a blank password never sends the stored one
// elsewhere. Empty when it does not apply or does not open.
std::string storedSMTPPassword(const email::SMTPConfig& cfg,
                               const database::queries::EmailSetting& stored,
                               std::string_view credentialKey);

// The update block of the page: which of its lines show, the check time as
// "Dec 14, 2026 4:05 PM" (local), and the download link only for an https address.
nlohmann::json updateStatusView(const update::CheckStatus& status);

// "26h5m0s", "3m7s", "45s": whole seconds, no days.
std::string formatUptime(std::chrono::nanoseconds elapsed);

}  // namespace varnel::server
