/*
 * Checks backup export and import on real migrated databases, each with its own credential key.
 * Most tests fill one installation, export it, and then import the file, or an edited copy sealed
 * again with the same passphrase, into the same or another installation. Results are compared as
 * decoded documents and as row counts. The refusal and failure tests also check the error kind, as
 * the handler derives its status from it, and the imports among them that nothing in the database
 * changed.
 */
#include "internal/backup/backup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "internal/backup/document.hpp"
#include "internal/backup/file.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/log/log.hpp"
#include "internal/testing/temp_dir.hpp"

namespace varnel::backup {
namespace {

namespace q = database::queries;
using ::testing::HasSubstr;

constexpr std::string_view kPass = "backup passphrase";

// One migrated installation: its database and its credential key.
struct Install {
  std::shared_ptr<database::Db> db;
  std::string key;
  // Null until fresh() binds it to the opened database.
  q::Queries queries{nullptr};

  // ASSERT_TRUE leaves only this helper; the test itself runs on with the failure recorded.
  void sql(std::string_view text, const database::Args& args = {}) {
    auto r = db->exec(base::Context::background(), text, args);
    ASSERT_TRUE(r) << r.error().message() << "\n" << text;
  }
  // The text is pasted after FROM, so a caller can add a WHERE clause. The count starts at -1 so
  // that a failed read cannot pass for an empty table.
  std::int64_t count(const std::string& from) {
    std::int64_t n = -1;
    auto st = db->queryOne(base::Context::background(), "SELECT COUNT(*) FROM " + from, {},
                           [&](const database::Row& r) {
                             n = r.getInt(0);
                             return base::Status{};
                           });
    EXPECT_TRUE(st) << st.error().message();
    return n;
  }
  // Encrypted with this installation's key, the form in which the export expects stored secrets.
  std::string sealed(std::string_view plain) { return *crypto::Encrypt(plain, key); }
};

class BackupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { log::setLevel(log::Level::Disabled); }

  // Closes the databases while tmp_ still exists, as members are destroyed only after TearDown.
  void TearDown() override {
    for (auto& i : installs_)
      (void)i->db->close();
  }

  // Opens and migrates a new database named after the number of installations so far: 0.db, then
  // 1.db. Installations are held by pointer, so a returned reference stays good when the vector
  // grows.
  Install& fresh() {
    auto db = database::Open(dir_ + "/" + std::to_string(installs_.size()) + ".db");
    EXPECT_TRUE(db) << db.error().message();
    auto st = database::Migrate(*db);
    EXPECT_TRUE(st) << st.error().message();
    auto in = std::make_unique<Install>();
    in->db = *db;
    // A key of its own for each installation means a restore elsewhere has to seal the secrets
    // again.
    in->key = *crypto::GenerateKey();
    in->queries = q::Queries(in->db);
    in->sql("INSERT INTO settings (key, value) VALUES ('encryption_key', ?)", {in->key});
    installs_.push_back(std::move(in));
    return *installs_.back();
  }

  // Connections with sealed secrets, two pairs with jobs and files, a workflow with nodes,
  // an edge and a run, a schedule, settings, e-mail settings and a per-pair rule.
  void fill(Install& in) {
    // Parents go in before the rows that name them: connections, then pairs, then jobs, then job
    // files.
    in.sql(
        "INSERT INTO connections (id, name, protocol, host, port, username, password, "
        "auth_method, ssh_key, ssh_passphrase) VALUES ('c1', 'NAS', 'sftp', 'nas', 22, 'me', ?, "
        "'key', ?, ?), ('c2', 'Local', 'local', '', 0, '', '', '', '', '')",
        {in.sealed("s3cret"), in.sealed("-----BEGIN KEY-----"), in.sealed("kp")});
    in.sql(
        "INSERT INTO transfer_pairs (id, name, src_protocol, src_path, dst_protocol, dst_path, "
        "src_connection_id, dst_connection_id, mode, schedule, filter_include) VALUES "
        "('p1', 'Nightly', 'sftp', '/a', 'local', '/b', 'c1', 'c2', 'sync_mirror', '0 2 * * *', "
        "'*.txt'), ('p2', 'Hourly', 'local', '/c', 'local', '/d', 'c2', 'c2', 'copy', "
        "'0 * * * *', '')");
    // p2 keeps its cron text but is switched off, while p1 stays on, so a restore that lost the
    // switch would show.
    in.sql("UPDATE transfer_pairs SET schedule_enabled = 0 WHERE id = 'p2'");
    in.sql(
        "UPDATE transfer_pairs SET filter_exclude = '*.tmp', filter_date_after = '2026-01-01', "
        "filter_date_before = '2026-12-31' WHERE id = 'p1'");
    in.sql(
        "INSERT INTO jobs (id, pair_id, state) VALUES ('j1', 'p1', 'COMPLETED'), "
        "('j2', 'p1', 'FAILED'), ('j3', 'p2', 'COMPLETED')");
    in.sql("INSERT INTO job_files (id, job_id, src_path, dst_path) VALUES ('f1', 'j1', 'x', 'x')");
    // The angle brackets check that characters some JSON writers escape come back unchanged.
    in.sql("INSERT INTO workflows (id, name, description) VALUES ('w1', 'Flow <1>', 'd')");
    // 10.5 and -4.25 are exact in binary floating point, so positions can be compared with plain
    // equality after the round trip.
    in.sql(
        "INSERT INTO workflow_nodes (id, workflow_id, type, label, config, position_x, "
        "position_y) VALUES ('n1', 'w1', 'trigger', 'Start', '{}', 10.5, 20), "
        "('n2', 'w1', 'log', 'Log', '{\"message\":\"hi\"}', 200, -4.25)");
    in.sql(
        "INSERT INTO workflow_edges (id, workflow_id, from_node_id, to_node_id, source_port, "
        "sort_order) VALUES ('e1', 'w1', 'n1', 'n2', 'out', 1)");
    in.sql("INSERT INTO workflow_runs (id, workflow_id) VALUES ('r1', 'w1')");
    in.sql(
        "INSERT INTO bandwidth_schedules (id, name, bandwidth_mbps, priority) VALUES "
        "('s1', 'Office', 50, 2)");
    in.sql(
        "INSERT INTO settings (key, value) VALUES ('priority_ratio', '70'), "
        "('max_bandwidth_mbps', '100')");
    in.sql(
        "INSERT INTO email_settings (id, smtp_host, username, password, recipients, enabled) "
        "VALUES ('default', 'smtp.example', 'mailer', ?, 'ops@example', 1)",
        {in.sealed("mailpw")});
    // This rule joins the global one that a migrated database already has, which makes two in the
    // export.
    in.sql(
        "INSERT INTO notification_rules (id, pair_id, on_success, on_failure, on_warning) "
        "VALUES ('rp1', 'p1', 1, 0, 1)");
  }

  // An empty file on failure lets the test go on without dereferencing an error.
  ExportedFile exportFrom(Install& in) {
    auto f = ExportBackup(ctx_, in.queries, in.key, kPass, now_);
    EXPECT_TRUE(f) << f.error().message();
    return f ? *f : ExportedFile{};
  }
  // The document a file carries.
  BackupData open(const ExportedFile& f) {
    // Decrypts and decodes the file directly rather than through ImportBackup, so the export is
    // checked independently of the import.
    auto doc = Decrypt(f.bytes, kPass);
    EXPECT_TRUE(doc) << doc.error().message();
    auto d = Unmarshal(*doc);
    EXPECT_TRUE(d) << d.error().message();
    return *d;
  }
  base::Result<ImportCounts> importInto(Install& in, const std::string& file,
                                        std::string_view pass = kPass) {
    return ImportBackup(ctx_, *in.db, in.queries, in.key, pass, file);
  }

  base::Context ctx_ = base::Context::background();
  // Noon UTC plus 250 ms. The fraction shows up as ".25Z" in the exported time.
  base::SysTime now_ = std::chrono::sys_days{std::chrono::year{2026} / 3 / 5} +
                       std::chrono::hours{12} + std::chrono::milliseconds{250};
  varnel::testing::TempDir tmp_{"varnel-backup"};
  std::string dir_ = tmp_.string();
  std::vector<std::unique_ptr<Install>> installs_;
};

TEST_F(BackupTest, ExportCarriesTheConfigurationInPlain) {
  Install& a = fresh();
  fill(a);
  a.sql(
      "INSERT INTO connections (id, name, protocol, password) VALUES ('c3', 'Broken', 's3', "
      "'not sealed text')");
  auto file = exportFrom(a);
  // The name uses the server's local date. At noon UTC that is 5 March or, far enough east, 6
  // March, so only the length and the prefix up to the last digit are fixed.
  EXPECT_EQ(file.fileName.size(), std::string("varnel-backup-2026-03-05.varnel-backup").size());
  EXPECT_TRUE(file.fileName.starts_with("varnel-backup-2026-03-0"));
  EXPECT_EQ(file.contentDisposition(), "attachment; filename=\"" + file.fileName + "\"");

  BackupData d = open(file);
  EXPECT_EQ(d.Version, "1");
  EXPECT_EQ(d.ExportedAt, "2026-03-05T12:00:00.25Z");
  ASSERT_EQ(d.Connections.size(), 3u);  // by name: Broken, Local, NAS
  // The stored password of c3 cannot be decrypted; the export carries it as empty instead of
  // failing, and the other connections keep their secrets.
  EXPECT_EQ(d.Connections[0].Password, "");
  EXPECT_EQ(d.Connections[2].Password, "s3cret");
  EXPECT_EQ(d.Connections[2].SshKey, "-----BEGIN KEY-----");
  EXPECT_EQ(d.Connections[2].SshPassphrase, "kp");
  ASSERT_EQ(d.TransferPairs.size(), 2u);
  EXPECT_EQ(d.TransferPairs[0].ID, "p2");
  EXPECT_EQ(d.TransferPairs[0].ScheduleEnabled, 0);
  ASSERT_TRUE(d.EmailSettings);
  EXPECT_EQ(d.EmailSettings->Password, "mailpw");
  ASSERT_EQ(d.WorkflowNodes.size(), 2u);
  EXPECT_EQ(d.WorkflowNodes[1].PositionY, -4.25);
  // The global rule has the empty pair id and is written without the key.
  ASSERT_EQ(d.NotificationRules.size(), 2u);
  EXPECT_EQ(d.NotificationRules[0].ID, "global");
  EXPECT_EQ(d.NotificationRules[0].PairID, "");
  EXPECT_EQ(d.NotificationRules[1].PairID, "p1");
}

TEST_F(BackupTest, ImportIntoAFreshInstallationGivesTheSameConfiguration) {
  Install& a = fresh();
  fill(a);
  auto file = exportFrom(a);
  Install& b = fresh();
  auto counts = importInto(b, file.bytes);
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(counts->json(), "{\"connections\":2,\"pairs\":2,\"success\":true,\"workflows\":1}\n");

  // Both exports use the same now_, so even the export times agree. Secrets are compared in plain,
  // though each database seals them with a different key.
  BackupData before = open(file), after = open(exportFrom(b));
  // The key differs per installation; everything else is the same.
  auto withoutKey = [](BackupData d) {
    std::erase_if(d.Settings, [](const auto& s) { return s.Key == "encryption_key"; });
    return d;
  };
  EXPECT_EQ(withoutKey(after), withoutKey(before));
  // The key in force must stay b's own: taking over the one from a would leave b with secrets it
  // cannot open.
  EXPECT_EQ(*b.queries.GetSetting(ctx_, "encryption_key"), b.key);
  auto c = b.queries.GetConnection(ctx_, "c1");
  ASSERT_TRUE(c);
  // Opens with b's key only because the import sealed the password again.
  EXPECT_EQ(*crypto::Decrypt(c->Password, b.key), "s3cret");
  auto p2 = b.queries.GetTransferPair(ctx_, "p2");
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->ScheduleEnabled, 0);
}

TEST_F(BackupTest, ImportOnTheSameInstallationKeepsJobsOfKeptPairs) {
  Install& a = fresh();
  fill(a);
  auto file = exportFrom(a);
  // Changes after the export: a new pair with a job, an edited pair, switched schedules.
  a.sql(
      "INSERT INTO transfer_pairs (id, name, src_protocol, src_path, dst_protocol, dst_path) "
      "VALUES ('p3', 'Later', 'local', '/e', 'local', '/f')");
  a.sql("INSERT INTO jobs (id, pair_id) VALUES ('j4', 'p3')");
  // Both switches are turned against the exported state (p1 on, p2 off), so the checks below show
  // that the file's values win.
  a.sql("UPDATE transfer_pairs SET name = 'Renamed', schedule_enabled = 0 WHERE id = 'p1'");
  a.sql("UPDATE transfer_pairs SET schedule_enabled = 1 WHERE id = 'p2'");

  auto counts = importInto(a, file.bytes);
  ASSERT_TRUE(counts) << counts.error().message();
  // j1 and j2 hang on p1, which the file carries, so they outlive the restore together with the
  // job file of j1.
  EXPECT_EQ(a.count("jobs WHERE pair_id = 'p1'"), 2);
  EXPECT_EQ(a.count("jobs WHERE pair_id = 'p2'"), 1);
  EXPECT_EQ(a.count("job_files"), 1);
  // p3 came after the export, so the restore removes it and its job j4.
  EXPECT_EQ(a.count("transfer_pairs WHERE id = 'p3'"), 0);
  EXPECT_EQ(a.count("jobs WHERE id = 'j4'"), 0);
  // Workflow runs are not kept, even though their workflow w1 is in the file.
  EXPECT_EQ(a.count("workflow_runs"), 0);
  auto p1 = a.queries.GetTransferPair(ctx_, "p1");
  ASSERT_TRUE(p1);
  EXPECT_EQ(p1->Name, "Nightly");
  EXPECT_EQ(p1->ScheduleEnabled, 1);
  EXPECT_EQ(a.queries.GetTransferPair(ctx_, "p2")->ScheduleEnabled, 0);
  // Credentials still open with the installation's key.
  EXPECT_EQ(*crypto::Decrypt(a.queries.GetConnection(ctx_, "c1")->SshKey, a.key),
            "-----BEGIN KEY-----");
  // The global rule keeps its id; its empty pair id comes back as null.
  auto global = a.queries.GetGlobalNotificationRule(ctx_);
  ASSERT_TRUE(global);
  EXPECT_FALSE(global->PairID.Valid);
  EXPECT_EQ(global->OnFailure, 1);
}

TEST_F(BackupTest, AnEmptyInstallationRoundTrips) {
  Install& a = fresh();
  // Removes the global rule that a migrated database starts with, so this list is empty too.
  a.sql("DELETE FROM notification_rules");
  auto file = exportFrom(a);
  auto doc = Decrypt(file.bytes, kPass);
  ASSERT_TRUE(doc);
  // An empty list is written as null, whereas missing e-mail settings leave out their key
  // altogether.
  EXPECT_THAT(*doc, HasSubstr("\"workflows\": null"));
  EXPECT_THAT(*doc, ::testing::Not(HasSubstr("email_settings")));

  Install& b = fresh();
  // The target is filled first, to show that an empty file clears what was there rather than
  // adding nothing to it.
  fill(b);
  ASSERT_TRUE(importInto(b, file.bytes));
  EXPECT_EQ(b.count("workflows"), 0);
  EXPECT_EQ(b.count("transfer_pairs"), 0);
  EXPECT_EQ(b.count("jobs"), 0);
  EXPECT_TRUE(b.queries.GetEmailSettings(ctx_).error().is(base::ErrorKind::NoRows));
  EXPECT_EQ(b.count("settings"), 1);  // only the installation's own key
}

TEST_F(BackupTest, AFailedRestoreLeavesEverythingAsItWas) {
  Install& a = fresh();
  fill(a);
  auto before = exportFrom(a);
  BackupData d = open(before);
  // The list is ordered by name, so the first entry is Local (c2). Its copy gets a new id and
  // collides by name alone, after two connections have already been restored within the
  // transaction.
  d.Connections.push_back(d.Connections[0]);  // third connection: a duplicate name
  d.Connections[2].ID = "c9";
  auto file = Encrypt(*Marshal(d), kPass);
  ASSERT_TRUE(file);

  auto r = importInto(a, *file);
  ASSERT_FALSE(r);
  // No kind means a server failure (500), unlike a refused file, which is Invalid (400).
  EXPECT_EQ(r.error().kind(), base::ErrorKind::None);
  EXPECT_EQ(r.error().message(), "failed to restore connection: Local");
  EXPECT_EQ(open(exportFrom(a)), open(before));
  EXPECT_EQ(a.count("jobs"), 3);
  // A successful import would have emptied this table, so the surviving run shows that the
  // deletions were rolled back too.
  EXPECT_EQ(a.count("workflow_runs"), 1);
}

TEST_F(BackupTest, RefusedFilesAndPassphrases) {
  Install& a = fresh();
  fill(a);
  auto file = exportFrom(a);
  // Sealed correctly but with an empty version, so it passes decryption and is refused for its
  // content.
  auto badVersion = Encrypt(R"({"version":""})", kPass);
  // The last byte flipped (replacing it with a fixed byte would leave 1 file in 256 intact).
  std::string corrupt = file.bytes;
  corrupt.back() = static_cast<char>(corrupt.back() ^ 1);
  struct Case {
    std::string name, file, pass, error;
  } cases[] = {
      {"wrong passphrase", file.bytes, "another passphrase",
       "decryption failed — wrong passphrase or corrupted file"},
      {"short passphrase", file.bytes, "1234567", "passphrase must be at least 8 characters"},
      {"corrupt", corrupt, std::string(kPass),
       "decryption failed — wrong passphrase or corrupted file"},
      {"not a backup", std::string(80, 'z'), std::string(kPass), "not a valid .varnel-backup file"},
      {"document", *badVersion, std::string(kPass), "missing backup version"},
  };
  for (const auto& c : cases) {
    auto r = importInto(a, c.file, c.pass);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), base::ErrorKind::Invalid) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  // The export applies the same minimum: seven bytes are one too few.
  auto e = ExportBackup(ctx_, a.queries, a.key, "1234567", now_);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), base::ErrorKind::Invalid);
  EXPECT_EQ(e.error().message(), "passphrase must be at least 8 characters");
  EXPECT_EQ(a.count("jobs"), 3);
}

// A file may carry what the forms refuse: texts that would end a peer's line and rule times
// that would wrap. The import refuses such a file whole and keeps the configuration.
TEST_F(BackupTest, EntriesTheFormsRefuseAreRefusedFromAFile) {
  Install& a = fresh();
  fill(a);
  const BackupData before = open(exportFrom(a));
  // Finds c1 by its id, since its place in the list depends on the names. The reference points
  // into the given document, so edits through it reach the file.
  auto nas = [](BackupData& d) -> BackupConnection& {
    return *std::ranges::find(d.Connections, "c1", &BackupConnection::ID);
  };
  struct Case {
    std::string name;
    std::function<void(BackupData&)> edit;
    std::string error;
  };
  // The end time is 71582789 hours, or 4294967340 minutes. That is 44 more than 2^32, so in 32-bit
  // arithmetic it would wrap to 00:44 and look valid. The start time 12:60 fails on its minutes.
  const Case cases[] = {
      {"FTP password",
       [&](BackupData& d) {
         nas(d).Protocol = "ftp";
         nas(d).Password = "pw\r\nDELE /x";
       },
       "connection \"NAS\": Password must not contain line breaks or NUL characters"},
      {"S3 region",
       [&](BackupData& d) {
         // For S3 the Domain field holds the region, which is why the error names it Region.
         nas(d).Protocol = "s3";
         nas(d).Domain = "eu\nX-Injected: 1";
       },
       "connection \"NAS\": Region must not contain line breaks or NUL characters"},
      {"end time", [](BackupData& d) { d.BandwidthSchedules[0].EndTime = "71582789:00"; },
       "bandwidth schedule \"Office\": end_time must be a time from 00:00 to 24:00"},
      {"start time", [](BackupData& d) { d.BandwidthSchedules[0].StartTime = "12:60"; },
       "bandwidth schedule \"Office\": start_time must be a time from 00:00 to 24:00"},
  };
  for (const auto& c : cases) {
    // Each case edits its own copy, so one bad value cannot hide behind another.
    BackupData d = before;
    c.edit(d);
    auto file = Encrypt(*Marshal(d), kPass);
    ASSERT_TRUE(file);
    auto r = importInto(a, *file);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), base::ErrorKind::Invalid) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    // c1 is still SFTP with an empty domain, so neither the changed protocol nor the region got
    // in.
    EXPECT_EQ(a.count("connections WHERE protocol = 'sftp' AND domain = ''"), 1) << c.name;
    // 00:00 and 23:59 are the times s1 had before, as fill() sets none.
    EXPECT_EQ(a.count("bandwidth_schedules WHERE start_time = '00:00' AND end_time = '23:59'"), 1)
        << c.name;
  }
  // A whole day ends at 24:00; a local connection sends no user name.
  BackupData d = before;
  d.BandwidthSchedules[0].EndTime = "24:00";
  std::ranges::find(d.Connections, "c2", &BackupConnection::ID)->Username = "ignored\r\n";
  auto file = Encrypt(*Marshal(d), kPass);
  ASSERT_TRUE(file);
  EXPECT_TRUE(importInto(a, *file));
  // The end is stored as 24:00, not turned into 00:00 or 23:59.
  EXPECT_EQ(a.count("bandwidth_schedules WHERE end_time = '24:00'"), 1);
}

TEST_F(BackupTest, AFailedReadFailsTheExport) {
  struct Case {
    std::string drop, error;
  } cases[] = {
      {"bandwidth_schedules", "failed to read bandwidth schedules"},
      // Only "no row" means no e-mail settings; a broken read must not drop them silently.
      {"email_settings", "failed to read email settings"},
      {"notification_rules", "failed to read notification rules"},
  };
  for (const auto& c : cases) {
    // A new installation per case, because a dropped table stays gone and would make the next
    // export fail for the wrong reason.
    Install& a = fresh();
    a.sql("DROP TABLE " + c.drop);
    auto r = ExportBackup(ctx_, a.queries, a.key, kPass, now_);
    ASSERT_FALSE(r) << c.drop;
    EXPECT_EQ(r.error().kind(), base::ErrorKind::None);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace varnel::backup
