/*
 * Produces an encrypted backup file from the database. ExportBackup checks the passphrase, has
 * gather() read the tables into a BackupData, turns that into JSON with Marshal and encrypts the
 * text with the passphrase. Two keys are involved: credentialKey opens the secrets stored in the
 * rows, and the passphrase protects the finished document. Apart from a stored secret that does
 * not open, a failing step ends the export with an error, so no partial file is returned.
 */
#include <ctime>

#include <fmt/format.h>

#include "internal/backup/backup.hpp"
#include "internal/backup/document.hpp"
#include "internal/backup/fields.hpp"
#include "internal/backup/file.hpp"
#include "internal/backup/steps.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/log/log.hpp"

namespace varnel::backup {

namespace {

namespace q = database::queries;
using namespace detail;

// A secret that does not open travels as the empty text.
std::string openSecret(const std::string& sealed, std::string_view credentialKey) {
  // One unreadable secret thus does not stop the export; its record is still written with its
  // other fields.
  auto plain = crypto::Decrypt(sealed, credentialKey);
  return plain ? *plain : std::string();
}

// connectionFields() leaves the three secrets unset, so they are filled here. They enter the
// document decrypted, which means reading it back does not depend on this credentialKey.
BackupConnection fromRow(const q::Connection& c, std::string_view credentialKey) {
  auto out = connectionFields<BackupConnection>(c);
  out.Password = openSecret(c.Password, credentialKey);
  out.SshKey = openSecret(c.SshKey, credentialKey);
  out.SshPassphrase = openSecret(c.SshPassphrase, credentialKey);
  return out;
}

BackupPair fromRow(const q::TransferPair& p) {
  auto out = pairFields<BackupPair>(p);
  // pairFields() leaves this member out, so without this line each exported pair would have its
  // schedule switched off.
  out.ScheduleEnabled = p.ScheduleEnabled;
  return out;
}

BackupWorkflow fromRow(const q::Workflow& w) {
  return {.ID = w.ID, .Name = w.Name, .Description = w.Description, .Enabled = w.Enabled};
}

BackupNode fromRow(const q::WorkflowNode& n) {
  return nodeFields<BackupNode>(n);
}

BackupEdge fromRow(const q::WorkflowEdge& e) {
  return edgeFields<BackupEdge>(e);
}

BackupBWSchedule fromRow(const q::BandwidthSchedule& s) {
  return scheduleFields<BackupBWSchedule>(s);
}

BackupSetting fromRow(const q::ListAllSettingsRow& s) {
  return {.Key = s.Key, .Value = s.Value};
}

// A NULL pair id becomes the empty string, for which Marshal writes no pair_id key.
BackupNotifRule fromRow(const q::NotificationRule& r) {
  return {.ID = r.ID,
          .PairID = r.PairID.Valid ? r.PairID.String : std::string(),
          .OnSuccess = r.OnSuccess,
          .OnFailure = r.OnFailure,
          .OnWarning = r.OnWarning};
}

// The password is the one secret here, and emailFields() does not copy it.
BackupEmail fromRow(const q::EmailSetting& e, std::string_view credentialKey) {
  auto out = emailFields<BackupEmail>(e);
  out.Password = openSecret(e.Password, credentialKey);
  return out;
}

// Reads one table into its list of the document.
template <typename Rows, typename Out, typename Convert>
base::Status readInto(const base::Result<Rows>& rows, std::vector<Out>& out, Convert convert,
                      std::string_view logMessage, std::string_view answer) {
  // The query has already run when this is called; its error is passed on with one text for the
  // log and another for the caller.
  if (!rows) return failed(rows.error(), logMessage, std::string(answer));
  for (const auto& row : *rows)
    out.push_back(convert(row));
  return {};
}

// Reads the tables one after another and stops at the first failure. Rows keep the order in which
// the queries return them.
base::Result<BackupData> gather(const base::Context& ctx, const q::Queries& qs,
                                std::string_view credentialKey, base::SysTime now) {
  BackupData d;
  d.Version = std::string(kDocumentVersion);
  d.ExportedAt = base::formatRFC3339Nano(now, true);
  // The generic lambda picks the fromRow overload by row type. Connections need the credential key
  // as well, so they get a lambda of their own.
  auto plain = [](const auto& row) { return fromRow(row); };
  VN_TRY(readInto(
      qs.ListConnections(ctx), d.Connections,
      [&](const q::Connection& c) { return fromRow(c, credentialKey); }, "backup: list connections",
      "failed to read connections"));
  VN_TRY(readInto(qs.ListTransferPairs(ctx), d.TransferPairs, plain, "backup: list pairs",
                  "failed to read transfer pairs"));
  VN_TRY(readInto(qs.ListWorkflows(ctx), d.Workflows, plain, "backup: list workflows",
                  "failed to read workflows"));
  VN_TRY(readInto(qs.ListAllWorkflowNodes(ctx), d.WorkflowNodes, plain,
                  "backup: list workflow nodes", "failed to read workflow nodes"));
  VN_TRY(readInto(qs.ListAllWorkflowEdges(ctx), d.WorkflowEdges, plain,
                  "backup: list workflow edges", "failed to read workflow edges"));
  VN_TRY(readInto(qs.ListBandwidthSchedules(ctx), d.BandwidthSchedules, plain,
                  "backup: list bandwidth schedules", "failed to read bandwidth schedules"));
  VN_TRY(readInto(qs.ListAllSettings(ctx), d.Settings, plain, "backup: list settings",
                  "failed to read settings"));
  // Only "no row" means there are no e-mail settings; any other failure must not silently
  // drop them from the file.
  if (auto email = qs.GetEmailSettings(ctx); email) {
    d.EmailSettings = fromRow(*email, credentialKey);
  } else if (!email.error().is(base::ErrorKind::NoRows)) {
    return failed(email.error(), "backup: get email settings", "failed to read email settings");
  }
  VN_TRY(readInto(qs.ListAllNotificationRules(ctx), d.NotificationRules, plain,
                  "backup: list notification rules", "failed to read notification rules"));
  return d;
}

// Gives the date in the server's time zone, while ExportedAt is in UTC. Near midnight the two can
// differ: 23:30 UTC is already the next day at UTC+2.
std::string localDate(base::SysTime now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // localtime_r fills the caller's own tm, whereas localtime shares one buffer between threads.
  localtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 2 give 2026-03.
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace

std::string ExportedFile::contentDisposition() const {
  return fmt::format("attachment; filename=\"{}\"", fileName);
}

base::Result<ExportedFile> ExportBackup(const base::Context& ctx, const q::Queries& queries,
                                        std::string_view credentialKey, std::string_view passphrase,
                                        base::SysTime now) {
  // Checked before any query, so a rejected passphrase costs no table reads and no secret is
  // decrypted.
  if (auto st = CheckPassphrase(passphrase); !st) return refused(st.error());
  VN_ASSIGN(data, gather(ctx, queries, credentialKey, now));
  auto doc = Marshal(data);
  if (!doc) return failed(doc.error(), "backup: marshal", "failed to build backup");
  auto file = Encrypt(*doc, passphrase);
  if (!file) {
    // Logged here because refused() is given only the error, while failed() also takes a log
    // message.
    log::error().err(file.error()).msg("backup: encrypt");
    return refused(file.error());
  }
  // The same now supplies the date in the name and the ExportedAt stamp in the document.
  return ExportedFile{fmt::format("varnel-backup-{}{}", localDate(now), kFileExtension),
                      std::move(*file)};
}

}  // namespace varnel::backup
