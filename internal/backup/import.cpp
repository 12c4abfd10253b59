/*
 * Replaces the stored configuration with the contents of a backup file. ImportBackup decrypts,
 * parses and checks the file before it opens a transaction, so a refused file changes nothing.
 * Restore then clears the tables, reconciles the transfer pairs and writes the document's rows
 * through queries bound to that transaction, sealing secrets again under the running credential
 * key. The first step that fails ends the import, and the transaction is rolled back. Problems
 * with the file come back as refused(), with their reason; database problems go through failed(),
 * which logs the cause and answers with a fixed text.
 */
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/backup/backup.hpp"
#include "internal/backup/document.hpp"
#include "internal/backup/fields.hpp"
#include "internal/backup/file.hpp"
#include "internal/backup/steps.hpp"
#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/database/queries/connection_fields.hpp"

namespace varnel::backup {

namespace {

namespace q = database::queries;
using namespace detail;

// A secret that cannot be sealed is stored as the empty text.
std::string sealSecret(const std::string& plain, std::string_view credentialKey) {
  // This is the crypto module's Encrypt, which takes the credential key. The Encrypt of this
  // namespace takes a passphrase and builds a whole backup file.
  auto sealed = crypto::Encrypt(plain, credentialKey);
  return sealed ? *sealed : std::string();
}

// One delete query with its texts: logMessage goes to the log next to the cause, answer is what
// the caller gets.
struct ClearStep {
  base::Status (q::BackupQueries::*run)(const base::Context&) const;
  std::string_view logMessage;
  std::string_view answer;
};

// Transfer pairs are not here: they are reconciled by id so their jobs stay attached.
constexpr ClearStep kClearSteps[] = {
    {&q::BackupQueries::DeleteAllWorkflowEdges, "backup: clear edges",
     "failed to clear workflow edges"},
    {&q::BackupQueries::DeleteAllWorkflowNodes, "backup: clear nodes",
     "failed to clear workflow nodes"},
    {&q::BackupQueries::DeleteAllWorkflows, "backup: clear workflows", "failed to clear workflows"},
    {&q::BackupQueries::DeleteAllConnections, "backup: clear connections",
     "failed to clear connections"},
    {&q::BackupQueries::DeleteAllBandwidthSchedules, "backup: clear bw schedules",
     "failed to clear bandwidth schedules"},
    {&q::BackupQueries::DeleteAllSettings, "backup: clear settings", "failed to clear settings"},
    {&q::BackupQueries::DeleteAllEmailSettings, "backup: clear email settings",
     "failed to clear email settings"},
    {&q::BackupQueries::DeleteAllNotificationRules, "backup: clear notification rules",
     "failed to clear notification rules"},
};

// The restore of one document inside one transaction.
class Restore {
 public:
  // The context is copied, but the queries are held by reference and the key as a view, so both
  // must outlive this object.
  Restore(const base::Context& ctx, const q::Queries& tx, std::string_view credentialKey)
      : ctx_(ctx), q_(tx), credentialKey_(credentialKey) {}

  // Clears first, then writes. Connections come before pairs, and pairs before the notification
  // rules that name them by id. There is no undo here: after a failure the tables are half
  // replaced until the caller's transaction rolls back.
  base::Status run(const BackupData& d) {
    for (const auto& step : kClearSteps)
      if (auto st = (q_.*step.run)(ctx_); !st)
        return failed(st.error(), step.logMessage, std::string(step.answer));
    VN_TRY(connections(d.Connections));
    VN_TRY(pairs(d.TransferPairs));
    VN_TRY(workflows(d));
    VN_TRY(schedules(d.BandwidthSchedules));
    VN_TRY(settings(d.Settings));
    // The clear loop has already run the delete for email settings, so a document without them
    // restores none.
    if (d.EmailSettings) VN_TRY(email(*d.EmailSettings));
    return rules(d.NotificationRules);
  }

 private:
  // Adds the field that identifies the entry to the log event, so the log tells which row failed
  // even where the answer does not.
  static std::unexpected<base::Error> entryFailed(const base::Error& e, std::string_view field,
                                                  const std::string& value,
                                                  std::string_view logMessage, std::string answer) {
    return failed(log::error().str(field, value), e, logMessage, std::move(answer));
  }

  base::Status connections(const std::vector<BackupConnection>& rows) {
    for (const auto& c : rows) {
      // The three secrets are set after the common fields, so the row gets the sealed text
      // whatever connectionFields put there.
      auto p = connectionFields<q::CreateConnectionParams>(c);
      p.Password = sealSecret(c.Password, credentialKey_);
      p.SshKey = sealSecret(c.SshKey, credentialKey_);
      p.SshPassphrase = sealSecret(c.SshPassphrase, credentialKey_);
      if (auto r = q_.CreateConnection(ctx_, p); !r)
        return entryFailed(r.error(), "id", c.ID, "backup: restore connection",
                           "failed to restore connection: " + c.Name);
    }
    return {};
  }

  // Pairs that the file lacks go (with their jobs); the others are written over their row
  // so the job history stays attached.
  base::Status pairs(const std::vector<BackupPair>& rows) {
    // With A and B in the file and B and C in the database, kept is {A, B} and present is {B, C}:
    // C is deleted, B is updated and A is created. An empty list in the file deletes every stored
    // pair.
    auto existing = q_.ListTransferPairs(ctx_);
    if (!existing)
      return failed(existing.error(), "backup: clear pairs", "failed to clear transfer pairs");
    std::set<std::string> kept, present;
    for (const auto& p : rows)
      kept.insert(p.ID);
    // The deletes finish before any pair is written, and present is filled in the same pass
    // because the loop below needs it to choose between update and create.
    for (const auto& p : *existing) {
      present.insert(p.ID);
      if (kept.contains(p.ID)) continue;
      if (auto st = q_.DeleteTransferPair(ctx_, p.ID); !st)
        return entryFailed(st.error(), "id", p.ID, "backup: clear pairs",
                           "failed to clear transfer pairs");
    }
    for (const auto& p : rows)
      if (auto st = pair(p, present.contains(p.ID)); !st)
        return entryFailed(st.error(), "id", p.ID, "backup: restore pair",
                           "failed to restore transfer pair: " + p.Name);
    return {};
  }

  base::Status pair(const BackupPair& p, bool exists) {
    if (exists) {
      VN_TRY(q_.UpdateTransferPair(ctx_, pairFields<q::UpdateTransferPairParams>(p)));
    } else {
      VN_TRY(q_.CreateTransferPair(ctx_, pairFields<q::CreateTransferPairParams>(p)));
    }
    // The schedule switch is a query of its own and runs after either branch, since it needs the
    // row to exist. Any value other than 0 enables it.
    return p.ScheduleEnabled == 0 ? q_.DisablePairSchedule(ctx_, p.ID)
                                  : q_.EnablePairSchedule(ctx_, p.ID);
  }

  base::Status workflows(const BackupData& d) {
    for (const auto& w : d.Workflows)
      if (auto st = q_.CreateWorkflow(
              ctx_,
              {.ID = w.ID, .Name = w.Name, .Description = w.Description, .Enabled = w.Enabled});
          !st)
        return entryFailed(st.error(), "id", w.ID, "backup: restore workflow",
                           "failed to restore workflow: " + w.Name);
    // Nodes wait until all workflows are in, and edges until all nodes are, so a row never
    // precedes the ones it refers to.
    for (const auto& n : d.WorkflowNodes)
      if (auto st = q_.CreateWorkflowNode(ctx_, nodeFields<q::CreateWorkflowNodeParams>(n)); !st)
        return entryFailed(st.error(), "id", n.ID, "backup: restore node",
                           "failed to restore workflow node");
    for (const auto& e : d.WorkflowEdges)
      if (auto st = q_.CreateWorkflowEdge(ctx_, edgeFields<q::CreateWorkflowEdgeParams>(e)); !st)
        return entryFailed(st.error(), "id", e.ID, "backup: restore edge",
                           "failed to restore workflow edge");
    return {};
  }

  base::Status schedules(const std::vector<BackupBWSchedule>& rows) {
    for (const auto& s : rows) {
      // Start and end times need no check here: checkEntries has refused the file if clockMinutes
      // could not read one.
      auto p = scheduleFields<q::CreateBandwidthScheduleParams>(s);
      if (auto r = q_.CreateBandwidthSchedule(ctx_, p); !r)
        return entryFailed(r.error(), "id", s.ID, "backup: restore bw schedule",
                           "failed to restore bandwidth schedule: " + s.Name);
    }
    return {};
  }

  // The file's credential key is never taken: the running key sealed the restored secrets.
  base::Status settings(const std::vector<BackupSetting>& rows) {
    for (const auto& s : rows) {
      // Skipping the entry keeps the file's key out of the table even for a moment; the running
      // key is written once, after the loop.
      if (s.Key == q::kCredentialKeySetting) continue;
      VN_TRY(setting(s.Key, s.Value));
    }
    // Runs even when the file has no settings, because the clear step empties them and the
    // restored secrets can be read only with this key.
    return setting(std::string(q::kCredentialKeySetting), std::string(credentialKey_));
  }

  base::Status setting(const std::string& key, const std::string& value) {
    // The log field and the answer name the key but not the value, which can be the credential key
    // itself.
    if (auto st = q_.UpsertSetting(ctx_, {key, value}); !st)
      return entryFailed(st.error(), "key", key, "backup: restore setting",
                         "failed to restore setting: " + key);
    return {};
  }

  base::Status email(const BackupEmail& e) {
    auto p = emailFields<q::CreateEmailSettingsParams>(e);
    // The id is fixed whatever the file says, so the settings land in the one row called
    // "default".
    p.ID = "default";
    p.Password = sealSecret(e.Password, credentialKey_);
    if (auto st = q_.CreateEmailSettings(ctx_, p); !st)
      return failed(st.error(), "backup: restore email settings",
                    "failed to restore email settings");
    return {};
  }

  base::Status rules(const std::vector<BackupNotifRule>& rows) {
    for (const auto& r : rows) {
      // The flag marks whether a value is present: an empty PairID becomes NULL, not an empty text
      // that would look like the id of a pair.
      database::NullString pair{r.PairID, !r.PairID.empty()};
      if (auto st = q_.CreateNotificationRule(ctx_, {.ID = r.ID,
                                                     .PairID = pair,
                                                     .OnSuccess = r.OnSuccess,
                                                     .OnFailure = r.OnFailure,
                                                     .OnWarning = r.OnWarning});
          !st)
        return entryFailed(st.error(), "id", r.ID, "backup: restore notification rule",
                           "failed to restore notification rule");
    }
    return {};
  }

  base::Context ctx_;
  const q::Queries& q_;
  std::string_view credentialKey_;
};

// What the forms refuse is refused from a file too, before anything is replaced: texts that
// would end a peer's line early, and rule times that would wrap.
base::Status checkEntries(const BackupData& d) {
  // Stops at the first bad entry, connections before schedules, and the message quotes that
  // entry's name so the user can find it in the source.
  for (const auto& c : d.Connections) {
    if (auto st =
            q::checkConnectionTexts({c.Protocol, c.BasePath, c.Username, c.Password, c.Domain});
        !st)
      return std::unexpected(st.error().wrapf("connection {}", base::quote(c.Name)));
  }
  for (const auto& s : d.BandwidthSchedules) {
    // Each time is paired with its field name, so the message can say which of the two is wrong.
    for (auto [key, text] : {std::pair{"start_time", &s.StartTime}, {"end_time", &s.EndTime}}) {
      if (!base::clockMinutes(*text))
        return base::failf("bandwidth schedule {}: {} {}", base::quote(s.Name), key,
                           base::kOutsideTheDay);
    }
  }
  return {};
}

}  // namespace

// Two connections, one pair and no workflows give
// {"connections":2,"pairs":1,"success":true,"workflows":0} and a newline. Success is a constant
// because ImportBackup hands out counts only after the commit.
std::string ImportCounts::json() const {
  return base::encodeJson(nlohmann::json{
      {"connections", connections}, {"pairs", pairs}, {"success", true}, {"workflows", workflows}});
}

base::Result<ImportCounts> ImportBackup(const base::Context& ctx, database::Db& db,
                                        const q::Queries& queries, std::string_view credentialKey,
                                        std::string_view passphrase, std::string_view file) {
  // Decrypting includes the slow key derivation, so it is done before the transaction begins and
  // holds nothing open meanwhile.
  auto doc = Decrypt(file, passphrase);
  if (!doc) return refused(doc.error());
  auto data = Unmarshal(*doc);
  if (!data) return refused(data.error());
  if (auto st = checkEntries(*data); !st) return refused(st.error());

  auto tx = db.begin(ctx);
  if (!tx) return failed(tx.error(), "backup: begin tx", "database error");
  // Any way out before the commit rolls the whole restore back (Tx's destructor).
  q::Queries inTx = queries.WithTx(**tx);
  // Returning early on an error here leaves the transaction uncommitted. Restore is a temporary
  // that borrows inTx, which lives until the end of this function.
  VN_TRY(Restore(ctx, inTx, credentialKey).run(*data));
  if (auto st = (*tx)->commit(); !st)
    return failed(st.error(), "backup: commit", "failed to commit restore");

  // The counts are the sizes of the document's lists. They equal the rows written, since one
  // failed row would have ended the import above; pairs deleted for being absent from the file are
  // not counted.
  ImportCounts counts{static_cast<std::int64_t>(data->Connections.size()),
                      static_cast<std::int64_t>(data->TransferPairs.size()),
                      static_cast<std::int64_t>(data->Workflows.size())};
  log::info()
      .integer("connections", counts.connections)
      .integer("pairs", counts.pairs)
      .integer("workflows", counts.workflows)
      .msg("backup restored successfully");
  return counts;
}

}  // namespace varnel::backup
