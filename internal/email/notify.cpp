/*
 * Decides whether a finished job is worth a mail, builds it and sends it. The rule comes first,
 * then the mail settings, then the password; the first step that says no or fails writes a log
 * line and ends the work. The caller gets no result, so the log is the only place where a skipped
 * or failed mail shows. SendJobNotification does all this on the calling thread, and
 * StartJobNotification runs it on a thread of its own.
 */
#include "internal/email/notify.hpp"

#include <thread>

#include <fmt/format.h>

#include "internal/crypto/crypto.hpp"
#include "internal/email/job_email.hpp"
#include "internal/email/send.hpp"
#include "internal/log/log.hpp"

namespace varnel::email {

namespace {

using database::queries::EmailSetting;
using database::queries::NotificationRule;
using database::queries::Queries;

// The pair's own rule replaces the global one entirely.
base::Result<NotificationRule> ruleFor(const base::Context& ctx, const Queries& q,
                                       const std::string& pairID) {
  // The global rule is read only when this lookup gives no rule, and the two are not merged: a
  // pair rule with OnSuccess off stays silent even if the global one has it on.
  auto own = q.GetNotificationRuleForPair(ctx, database::NullString{pairID, true});
  if (own) return own;
  return q.GetGlobalNotificationRule(ctx);
}

// Only the value 1 switches a flag on. An unknown status sends nothing, although JobEmailHTML
// would show it as failed.
bool ruleSends(const NotificationRule& rule, std::string_view status) {
  if (status == "success") return rule.OnSuccess == 1;
  if (status == "failure") return rule.OnFailure == 1;
  if (status == "warning") return rule.OnWarning == 1;
  return false;
}

// The password comes separately because the one in the settings row is still encrypted. The values
// are matched by position, so their order must follow SMTPConfig.
SMTPConfig configOf(const EmailSetting& s, std::string password) {
  return SMTPConfig{s.SmtpHost, static_cast<int>(s.SmtpPort), s.FromAddress, s.FromName,
                    s.Username, std::move(password),          s.Encryption};
}

}  // namespace

// The pair name is not escaped, as a subject is plain text and not HTML.
std::string jobSubject(std::string_view status, std::string_view pairName) {
  return fmt::format("Varnel Handler — Job {}: {}", status, pairName);
}

void SendJobNotification(const Queries& q, const std::string& credentialKey, const JobSummary& r,
                         const SendFunc& send) {
  // The e-mail outlives whatever started the job: its reads are never cancelled.
  auto ctx = base::Context::background();
  auto rule = ruleFor(ctx, q, r.PairID);
  if (!rule) {
    log::debug().str("pair_id", r.PairID).msg("no notification rules found, skipping email");
    return;
  }
  if (!ruleSends(*rule, r.Status)) {
    log::debug()
        .str("pair_id", r.PairID)
        .str("status", r.Status)
        .msg("notification rule says skip");
    return;
  }
  auto settings = q.GetEmailSettings(ctx);
  if (!settings) {
    log::debug().msg("no email settings configured, skipping notification");
    return;
  }
  if (settings->Enabled != 1) {
    log::debug().msg("email notifications disabled, skipping");
    return;
  }
  if (settings->Recipients.empty()) {
    log::debug().msg("no email recipients configured, skipping");
    return;
  }
  // Decrypted only after the rule and the settings have passed, so skipped mails never need the
  // plain password.
  auto password = crypto::Decrypt(settings->Password, credentialKey);
  if (!password) {
    log::error().err(password.error()).msg("failed to decrypt SMTP password for notification");
    return;
  }
  auto to = ParseRecipients(settings->Recipients);
  std::string html = JobEmailHTML(r.JobID, r.PairName, r.Status, r.Duration, r.TotalFiles,
                                  r.DoneFiles, r.FailedFiles, r.SkippedFiles, r.Bytes, r.Error);
  // Moves the password out of its result, which must not be read after this line.
  auto cfg = configOf(*settings, std::move(*password));
  auto subject = jobSubject(r.Status, r.PairName);
  // An empty send selects the real Send; a caller can pass its own function to take its place.
  auto st = send ? send(ctx, to, subject, html, cfg) : Send(ctx, to, subject, html, cfg);
  if (!st) {
    log::error()
        .err(st.error())
        .str("pair_id", r.PairID)
        .str("status", r.Status)
        .msg("failed to send job notification email");
    return;
  }
  log::info()
      .str("pair_id", r.PairID)
      .str("status", r.Status)
      .integer("recipients", static_cast<std::int64_t>(to.size()))
      .msg("job notification email sent");
}

// The arguments are taken by value and moved into the lambda, so the thread does not refer to the
// caller's variables. Without detach the temporary jthread would join in its destructor, and the
// caller would wait until the mail was sent.
void StartJobNotification(Queries q, std::string credentialKey, JobSummary result) {
  std::jthread([q = std::move(q), credentialKey = std::move(credentialKey), r = std::move(result)] {
    SendJobNotification(q, credentialKey, r);
  }).detach();
}

}  // namespace varnel::email
