/*
 * Serves the settings page and the forms on it. Each save checks its input, writes to the
 * database, adds an audit entry and redirects, and the page turns the query values of that
 * redirect into success or error messages. A password change ends at the login page instead, and
 * the email test answers JSON for a script to show. Bandwidth limits also go to the running
 * engine, but only after they are stored. The SMTP password is kept encrypted, and the page learns
 * only whether one exists.
 */
#include "internal/server/handlers_settings.hpp"

#include <ctime>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/auth/auth.hpp"
#include "internal/auth/cookies.hpp"
#include "internal/base/random.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/config/config.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/email/send.hpp"
#include "internal/http/form.hpp"
#include "internal/log/log.hpp"
#include "internal/server/handler_env.hpp"
#include "internal/server/json_body.hpp"
#include "internal/server/middleware/session.hpp"
#include "internal/transfer/engine/engine.hpp"
#include "internal/update/status.hpp"
#include "internal/update/version.hpp"

namespace varnel::server {

namespace {

using nlohmann::json;
namespace q = database::queries;

#if defined(__linux__)
// Platform names are fixed when the program is built and shown joined on the page, as in
// linux/amd64.
constexpr const char* kOS = "linux";
#else
constexpr const char* kOS = "unknown";
#endif
#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#else
constexpr const char* kArch = "unknown";
#endif

// The global cap as the form sends it, or the message that refuses it.
std::expected<std::int64_t, std::string> parseCap(std::string_view text) {
  auto cap = base::parseDecimal(text);
  // A number too big for 64 bits also counts as too large, although no value was parsed.
  // "99999999999999999999" therefore gets the upper-limit message, while the same digits after a
  // minus sign get the "0 or greater" one.
  bool tooLarge = cap ? *cap > transfer::kMaxBandwidthMBps
                      : cap.error() == std::errc::result_out_of_range && !text.starts_with('-');
  if (tooLarge)
    return std::unexpected(
        fmt::format("Max bandwidth must be at most {} MB/s", transfer::kMaxBandwidthMBps));
  // Text that isn't a number shares this message with negative values. Zero is accepted.
  if (!cap || *cap < 0) return std::unexpected("Max bandwidth must be 0 or greater");
  return *cap;
}

std::string trimmed(std::string_view s) {
  return std::string(base::trimSpace(s));
}

// Returns to the page with a message in the query. The key must be one that handleSettings reads,
// or the message is lost. Escaping keeps spaces, & and = in error texts from breaking the query,
// and 303 makes the browser fetch the page with GET.
void back(http::Response& res, std::string_view key, std::string_view value) {
  http::redirect(res, fmt::format("/settings?{}={}", key, http::escapeQuery(value)), 303);
}

// A count that can't be read shows as 0, so one failed query doesn't stop the whole page.
std::int64_t countOrZero(const base::Result<std::int64_t>& r) {
  return r ? *r : 0;
}

// "Dec 14, 2026 4:05 PM" in local time.
std::string formatCheckTime(base::SysTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  // localtime_r fills this local buffer, unlike localtime, whose shared buffer another request
  // thread could overwrite.
  std::tm local{};
  ::localtime_r(&tt, &local);
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Converts to a 12-hour clock: hour 0 gives 12 AM, 12 stays 12 PM, and 16 becomes 4 PM.
  int hour = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
  return fmt::format("{} {}, {} {}:{:02d} {}", kMonths[local.tm_mon], local.tm_mday,
                     local.tm_year + 1900, hour, local.tm_min, local.tm_hour < 12 ? "AM" : "PM");
}

}  // namespace

// Prepares the update state for a template that can only test flags. Exactly one of Available,
// ShowError, ShowLatest and ShowNone is true: an available update wins, then an error, and
// otherwise it depends on whether a check has ever run. For example, no update, no error and a set
// LastCheck gives ShowLatest.
nlohmann::json updateStatusView(const update::CheckStatus& u) {
  std::string link = u.downloadLink();
  // LastCheck is an optional that is empty before the first check, so it may be dereferenced only
  // when this is true.
  bool checked = u.LastCheck.has_value();
  return {{"Available", u.Available},
          {"Current", update::withoutV(u.Current)},
          {"Latest", update::withoutV(u.Latest)},
          {"Error", u.Error},
          {"DownloadURL", link},
          {"HasDownload", !link.empty()},
          {"Checked", checked},
          {"LastCheck", checked ? formatCheckTime(*u.LastCheck) : ""},
          {"ShowError", !u.Available && !u.Error.empty()},
          {"ShowLatest", !u.Available && u.Error.empty() && checked},
          {"ShowNone", !u.Available && u.Error.empty() && !checked}};
}

namespace {

// Sets a default for every key first, then overwrites them from the stored row. The template thus
// finds the same keys whether the row exists, is missing or couldn't be read.
void fillEmail(json& data, const base::Result<q::EmailSetting>& stored) {
  data["EmailPort"] = 587;
  data["EmailEncrypt"] = "starttls";
  data["EmailEnabled"] = 0;
  for (const char* key :
       {"EmailHost", "EmailFromAddr", "EmailFromName", "EmailUser", "EmailRecipients"})
    data[key] = "";
  data["HasEmailPassword"] = false;
  if (stored) {
    data["EmailHost"] = stored->SmtpHost;
    data["EmailPort"] = stored->SmtpPort;
    data["EmailFromAddr"] = stored->FromAddress;
    data["EmailFromName"] = stored->FromName;
    data["EmailUser"] = stored->Username;
    data["EmailEncrypt"] = stored->Encryption;
    data["EmailRecipients"] = stored->Recipients;
    data["EmailEnabled"] = stored->Enabled;
    // Only the presence of a password goes to the page, never its value or ciphertext. That is why
    // the save and test handlers treat a blank password as "use the stored one".
    data["HasEmailPassword"] = !stored->Password.empty();
  }
  // Read back from data, so it covers both the default and the stored value. Exactly one flag is
  // set for a known encryption name and none for another text.
  const std::string enc = data["EmailEncrypt"].get<std::string>();
  data["EncryptIs"] = {
      {"starttls", enc == "starttls"}, {"tls", enc == "tls"}, {"none", enc == "none"}};
  data["EmailEnabledChecked"] = data["EmailEnabled"] == 1;
}

// Builds the page from the configuration, database counts, the engine's live limits and the
// messages in the query. Failed reads fall back to zeros or defaults, so the page still renders.
void handleSettings(const HandlerEnv& env, http::Request& req, http::Response& res) {
  const auto& qs = env.queries;
  const config::Config& cfg = *env.config;
  json data = pageData(req, "settings");
  data["Title"] = "Settings";
  data["Version"] = config::Version;
  data["ToolchainVersion"] = config::ToolchainVersion();
  data["OSArch"] = fmt::format("{}/{}", kOS, kArch);
  data["DBPath"] = cfg.Database.Path;
  data["ConnCount"] = countOrZero(qs.CountConnections(req.ctx));
  data["PairCount"] = countOrZero(qs.CountTransferPairs(req.ctx));
  data["CompletedCount"] = countOrZero(qs.CountCompletedJobs(req.ctx));
  data["TLSEnabled"] = cfg.Server.TLS;
  data["ServerPort"] = cfg.Server.Port;
  data["LogLevel"] = cfg.Logging.Level;
  data["Uptime"] = formatUptime(env.now() - env.started);

  data["PwSuccess"] = req.queryValue("pw") == "ok";
  data["PwError"] = req.queryValue("err");
  // Mustache takes an empty text as set, so each message line goes by a flag.
  data["HasPwError"] = !data["PwError"].get<std::string>().empty();
  // Taken from the running engine and not from the settings table, so the page shows the limits in
  // force.
  auto [ratio, maxBw] = env.engine->Bandwidth().CurrentConfig();
  data["PriorityRatio"] = ratio;
  // The share left for normal transfers: a ratio of 70 shows 30, and a ratio of 100 shows 0.
  data["NormalShare"] = 100 - ratio;
  data["MaxBandwidth"] = maxBw;
  data["PrioSuccess"] = req.queryValue("prio") == "ok";

  fillEmail(data, qs.GetEmailSettings(req.ctx));
  data["EmailSuccess"] = req.queryValue("eml") == "ok";
  data["EmailError"] = req.queryValue("emerr");
  data["HasEmailError"] = !data["EmailError"].get<std::string>().empty();

  // If the rule can't be read, the page shows notification on failure only.
  auto rule = qs.GetGlobalNotificationRule(req.ctx);
  data["NotifOnSuccess"] = rule ? rule->OnSuccess == 1 : false;
  data["NotifOnFailure"] = rule ? rule->OnFailure == 1 : true;
  data["NotifOnWarning"] = rule ? rule->OnWarning == 1 : false;
  // This message uses "nok=1", unlike the "ok" values of the others; it must match the redirect in
  // handleNotificationRulesSave.
  data["NotifSuccess"] = req.queryValue("nok") == "1";
  data["NotifError"] = req.queryValue("nerr");
  data["HasNotifError"] = !data["NotifError"].get<std::string>().empty();

  data["UpdateStatus"] = updateStatusView(env.updateStatus());
  env.renderPage(res, 200, "settings.html", data);
}

// The cheap checks on the new password run before ChangePassword is called. After a change the
// user's sessions are deleted by user ID, with no exception for the one making this request, so
// the user has to sign in again.
void handleChangePassword(const HandlerEnv& env, http::Request& req, http::Response& res) {
  const auto& form = req.postForm();
  const std::string next = form.get("new_password");
  // Passwords are compared and stored as typed. Unlike the email fields they aren't trimmed, since
  // outer spaces may be part of them.
  if (next != form.get("confirm_password")) return back(res, "err", "New passwords do not match");
  if (next.size() < 8) return back(res, "err", "Password must be at least 8 characters");
  const auth::Session* session = middleware::GetSession(req);
  const std::string userID = session ? session->UserID : "";
  if (auto st = env.auth->ChangePassword(userID, form.get("current_password"), next); !st)
    return back(res, "err", st.error().message());
  if (auto st = env.queries.DeleteUserSessions(req.ctx, userID); !st)
    log::error()
        .err(st.error())
        .str("user_id", userID)
        .msg("Failed to invalidate sessions after password change");
  // Open event streams of those sessions end now, not at their next keep-alive.
  env.auth->sessionEnds().userSessionsEnded(userID);
  log::info().str("user_id", userID).msg("Password changed, all sessions invalidated");
  env.auditLog(req, {"settings", "password", "", "update", "Password changed"});
  // The browser's cookie belongs to a session that was just deleted, so it is removed before going
  // to the login page.
  auth::ClearSessionCookie(res);
  http::redirect(res, "/login", 303);
}

void handlePrioritySettings(const HandlerEnv& env, http::Request& req, http::Response& res) {
  // The submitted texts are kept beside the parsed numbers: the texts go into the settings table,
  // the numbers into the engine, the log and the audit entry.
  const std::string ratioText = req.postFormValue("priority_ratio");
  const std::string capText = req.postFormValue("max_bandwidth_mbps");
  auto ratio = base::parseDecimal(ratioText);
  // Both ends are allowed, so 60 and 100 pass while 59 and 101 are refused. Both fields are
  // checked before either is written.
  if (!ratio || *ratio < 60 || *ratio > 100)
    return back(res, "err", "Priority ratio must be 60-100");
  auto cap = parseCap(capText);
  if (!cap) return back(res, "err", cap.error());
  // A failed write is reported and changes nothing in force, so what runs is what is stored.
  for (const auto& [key, value] :
       {std::pair{"priority_ratio", ratioText}, std::pair{"max_bandwidth_mbps", capText}}) {
    if (auto st = env.queries.UpsertSetting(req.ctx, {key, value}); !st) {
      log::error().err(st.error()).str("key", key).msg("Failed to save priority settings");
      return back(res, "err", "Failed to save: " + st.error().message());
    }
  }
  // Applies the new limits without a restart. The cast can't lose anything, because the ratio is
  // known to lie between 60 and 100.
  env.engine->UpdateBandwidthConfig(static_cast<int>(*ratio), *cap);
  log::info()
      .integer("ratio", *ratio)
      .integer("max_bw_mbps", *cap)
      .msg("Priority settings updated");
  env.auditLog(
      req, {"settings", "priority", "", "update", fmt::format("ratio={} max_bw={}", *ratio, *cap)});
  http::redirect(res, "/settings?prio=ok", 303);
}

void handleEmailSettingsSave(const HandlerEnv& env, http::Request& req, http::Response& res) {
  const auto& form = req.postForm();
  q::UpdateEmailSettingsParams p;
  p.SmtpHost = trimmed(form.get("smtp_host"));
  // A port that is missing, isn't a number or is 0 ends up as 587, the default the page also
  // shows.
  p.SmtpPort = base::parseDecimal(form.get("smtp_port")).value_or(0);
  if (p.SmtpPort == 0) p.SmtpPort = 587;
  p.FromAddress = trimmed(form.get("from_address"));
  p.FromName = trimmed(form.get("from_name"));
  p.Username = trimmed(form.get("username"));
  p.Encryption = form.get("encryption");
  p.Recipients = trimmed(form.get("recipients"));
  p.Enabled = form.get("enabled") == "1" ? 1 : 0;
  // A blank field leaves p.Password empty, which marks it as unchanged for the update below. It is
  // not a request to clear the password.
  if (const std::string password = form.get("password"); !password.empty()) {
    // Encrypted before any database access, so a failure here leaves the stored settings
    // untouched.
    auto sealed = crypto::Encrypt(password, env.credentialKey);
    if (!sealed) {
      log::error().err(sealed.error()).msg("Failed to encrypt SMTP password");
      return back(res, "emerr", "Failed to encrypt password");
    }
    p.Password = *sealed;
  }

  const auto& qs = env.queries;
  base::Status saved;
  // Decides between update and insert: an existing row is updated under its own ID, and a new row
  // is made only when the read reports that there is none.
  auto existing = qs.GetEmailSettings(req.ctx);
  if (existing) {
    p.ID = existing->ID;
    // The old ciphertext is carried over as it is. Without this, saving any other field with the
    // password left blank would erase it.
    if (p.Password.empty()) p.Password = existing->Password;
    saved = qs.UpdateEmailSettings(req.ctx, p);
  } else if (existing.error().is(base::ErrorKind::NoRows)) {
    saved = qs.CreateEmailSettings(
        req.ctx, {base::newUUID(), p.SmtpHost, p.SmtpPort, p.FromAddress, p.FromName, p.Username,
                  p.Password, p.Encryption, p.Recipients, p.Enabled});
  } else {
    // Any other read failure must not make a second row.
    saved = std::unexpected(existing.error());
  }
  // One check serves all three outcomes above: a failed update, a failed insert and a failed read.
  if (!saved) {
    log::error().err(saved.error()).msg("Failed to save email settings");
    return back(res, "emerr", "Failed to save: " + saved.error().message());
  }
  log::info().str("host", p.SmtpHost).integer("port", p.SmtpPort).msg("Email settings saved");
  env.auditLog(req, {"settings", "email", "", "update", "Email settings updated"});
  http::redirect(res, "/settings?eml=ok", 303);
}

void handleNotificationRulesSave(const HandlerEnv& env, http::Request& req, http::Response& res) {
  // Browsers don't send unchecked boxes, so a missing field means 0 and not an error.
  auto flag = [&](const char* name) -> std::int64_t {
    return req.postFormValue(name) == "1" ? 1 : 0;
  };
  q::UpdateGlobalNotificationRuleParams p{flag("on_success"), flag("on_failure"),
                                          flag("on_warning")};
  if (auto st = env.queries.UpdateGlobalNotificationRule(req.ctx, p); !st) {
    log::error().err(st.error()).msg("Failed to save notification rules");
    return back(res, "nerr", "Failed to save: " + st.error().message());
  }
  log::info()
      .integer("on_success", p.OnSuccess)
      .integer("on_failure", p.OnFailure)
      .integer("on_warning", p.OnWarning)
      .msg("Global notification rules saved");
  env.auditLog(req, {"settings", "notification_rules", "", "update",
                     fmt::format("success={} failure={} warning={}", p.OnSuccess, p.OnFailure,
                                 p.OnWarning)});
  http::redirect(res, "/settings?nok=1", 303);
}

// Sends a test with the values now in the form, which need not be saved, and stores nothing.
// Failures also answer 200; the caller must look at the status field in the JSON.
void handleEmailTestAPI(const HandlerEnv& env, http::Request& req, http::Response& res) {
  email::SMTPConfig cfg;
  std::string to;
  JsonBody body;
  // The order matters, as the fields can be read only after the body has parsed. The || chain
  // stops at the first step that fails.
  if (!body.parse(req.body) || !body.integer("smtp_port", cfg.Port) ||
      !body.texts({{"smtp_host", &cfg.Host},
                   {"from_address", &cfg.From},
                   {"from_name", &cfg.FromName},
                   {"username", &cfg.Username},
                   {"password", &cfg.Password},
                   {"encryption", &cfg.Encryption},
                   {"test_to", &to}}))
    return env.jsonResp(res, 200, errorWithStatus("Invalid request"));
  // Trimmed as on save, so an unchanged form equals the stored row. Otherwise a stray space in the
  // host would make storedSMTPPassword see a different server and return nothing.
  cfg.Host = trimmed(cfg.Host);
  cfg.From = trimmed(cfg.From);
  cfg.FromName = trimmed(cfg.FromName);
  cfg.Username = trimmed(cfg.Username);
  if (cfg.Password.empty()) {
    if (auto stored = env.queries.GetEmailSettings(req.ctx))
      cfg.Password = storedSMTPPassword(cfg, *stored, env.credentialKey);
  }
  to = trimmed(to);
  // With no recipient given, the test goes to the sender's own address. Only when both are blank
  // is it refused.
  if (to.empty()) to = cfg.From;
  if (to.empty()) return env.jsonResp(res, 200, errorWithStatus("No recipient for test email"));

  if (auto st = email::SendTest(req.ctx, cfg, to); !st) {
    log::warn().err(st.error()).str("host", cfg.Host).msg("Test email failed");
    return env.jsonResp(res, 200, errorWithStatus(st.error().message()));
  }
  log::info().str("to", to).msg("Test email sent successfully");
  env.jsonResp(res, 200, json{{"status", "ok"}, {"message", "Test email sent to " + to}});
}

}  // namespace

// Returns the saved password only if host, port, username and encryption all equal the stored
// ones. If a user changes the host in the form and leaves the password blank, the result is empty,
// so the saved password isn't sent to a server it wasn't stored for. The sender fields aren't
// compared.
std::string storedSMTPPassword(const email::SMTPConfig& cfg, const q::EmailSetting& stored,
                               std::string_view credentialKey) {
  if (stored.Password.empty()) return "";
  if (cfg.Host != stored.SmtpHost || cfg.Port != stored.SmtpPort ||
      cfg.Username != stored.Username || cfg.Encryption != stored.Encryption)
    return "";
  auto plain = crypto::Decrypt(stored.Password, credentialKey);
  // A failed decryption looks the same to the caller as no stored password: both give an empty
  // text.
  return plain ? *plain : "";
}

// Part seconds are dropped rather than rounded, so 59.9 seconds counts as 59 and the uptime never
// runs ahead.
std::string formatUptime(std::chrono::nanoseconds elapsed) {
  return base::formatWholeSeconds(elapsed, base::SecondsRounding::Truncate);
}

void addSettingsRoutes(const HandlerEnv& env, http::Group& signedIn) {
  // Copies env once and gives the same pointer to all the bindings, so the routes share one
  // environment instead of the caller's reference. The const keeps handlers from changing it for
  // each other.
  auto shared = std::make_shared<const HandlerEnv>(env);
  signedIn.get("/settings", bindEnv<handleSettings>(shared));
  signedIn.post("/settings/password", bindEnv<handleChangePassword>(shared));
  signedIn.post("/settings/priority", bindEnv<handlePrioritySettings>(shared));
  signedIn.post("/settings/email", bindEnv<handleEmailSettingsSave>(shared));
  signedIn.post("/settings/notifications", bindEnv<handleNotificationRulesSave>(shared));
  signedIn.post("/api/email/test", bindEnv<handleEmailTestAPI>(shared));
}

}  // namespace varnel::server
