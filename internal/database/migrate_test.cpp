/*
 * Checks migration and opening on real files in a temporary folder. MigrateTest leaves opening to
 * each test, because some of them first prepare files, while SchemaTest opens and migrates
 * beforehand to test the resulting tables. Some tests run the embedded scripts through Migrate;
 * others pass a small tree of their own to migrateFrom to provoke a failure or a lock timeout.
 * Results are read back as short texts, such as "18,0;" for version 18 and not dirty.
 */
#include "internal/database/migrate.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "internal/database/db_testing.hpp"
#include "internal/testing/temp_dir.hpp"

namespace varnel::database {
namespace {

using namespace std::chrono_literals;
using base::Context;
using base::Status;
using testing::count;
using testing::errorText;

// The mask keeps only the permission bits and drops the file type, so results compare directly
// with values such as 0600.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class MigrateTest : public ::testing::Test {
 protected:
  // Returns null after recording a failure, so callers assert the pointer before using it.
  std::shared_ptr<Db> open() {
    auto db = Open(path_.string());
    EXPECT_TRUE(db) << errorText(db);
    return db ? *db : nullptr;
  }
  Status exec(Db& db, const std::string& sql) {
    auto r = db.exec(bg_, sql);
    if (!r) return base::fail(r.error());
    return {};
  }
  // One line per schema object, ordered by name, so that two snapshots can be compared as plain
  // text.
  std::string schema(Db& db) {
    std::string out;
    EXPECT_TRUE(
        db.query(bg_, "SELECT name, sql FROM sqlite_master ORDER BY name", {}, [&](const Row& row) {
          out += row.getText(0) + ":" + row.getText(1) + "\n";
          return Status{};
        }));
    return out;
  }
  // Reads without a LIMIT, so a stray second row would show up as another "version,dirty;" pair
  // and fail the comparison.
  std::string versions(Db& db) {
    std::string out;
    EXPECT_TRUE(
        db.query(bg_, "SELECT version, dirty FROM schema_migrations", {}, [&](const Row& row) {
          out += std::to_string(row.getInt(0)) + "," + std::to_string(row.getInt(1)) + ";";
          return Status{};
        }));
    return out;
  }

  varnel::testing::TempDir dir_{"varnel-db"};
  // Neither "data" nor "inner" exists at first, so Open has to create two levels. The initialiser
  // uses dir_, which must stay declared above.
  std::filesystem::path path_ = dir_.path() / "data" / "inner" / "varnel.db";
  Context bg_ = Context::background();
};

TEST_F(MigrateTest, FreshDatabaseReachesLatestVersion) {
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(Migrate(db)) << errorText(Migrate(db));
  EXPECT_TRUE(std::filesystem::exists(path_));
  EXPECT_TRUE(std::filesystem::exists(path_.string() + "-wal"));
  // The number is that of the last embedded script. A new migration changes it here and in the two
  // other tests that expect "18,0;".
  EXPECT_EQ(versions(*db), "18,0;");
  // The scripts themselves insert this one rule, whose values are checked next.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM notification_rules"), 1);
  EXPECT_EQ(count(*db,
                  "SELECT COUNT(*) FROM notification_rules WHERE id = 'global' AND pair_id = '' "
                  "AND on_success = 0 AND on_failure = 1 AND on_warning = 0"),
            1);
  // Owner-only files and the folders Open made, whatever the umask.
  for (const auto& file : {path_.string(), path_.string() + "-wal", path_.string() + "-shm",
                           path_.string() + ".migrate.lock"})
    EXPECT_EQ(modeOf(file), 0600u) << file;
  EXPECT_EQ(modeOf(path_.parent_path()), 0700u);
  EXPECT_EQ(modeOf(path_.parent_path().parent_path()), 0700u);
  // Connection pragmas are in force.
  EXPECT_EQ(count(*db, "PRAGMA foreign_keys"), 1);
  // SQLite counts this in milliseconds, so a locked file is retried for up to 5 seconds.
  EXPECT_EQ(count(*db, "PRAGMA busy_timeout"), 5000);
}

TEST_F(MigrateTest, SecondRunChangesNothing) {
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(Migrate(db));
  auto before = schema(*db);
  ASSERT_TRUE(Migrate(db));
  EXPECT_EQ(schema(*db), before);
  EXPECT_EQ(versions(*db), "18,0;");
  // Still one rule: running the inserting script again would have failed or added another.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM notification_rules"), 1);
  // And across a reopen.
  ASSERT_TRUE(db->close());
  db = open();
  ASSERT_TRUE(Migrate(db));
  EXPECT_EQ(schema(*db), before);
}

TEST_F(MigrateTest, RecordedVersionRefusals) {
  struct Case {
    std::string row;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"(3, 1)", "running migrations: Dirty database version 3. Fix and force version."},
      {"(99, 0)",
       "running migrations: no migration found for version 99: read down for version 99 "
       "migrations: file does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    // All cases share one path, so the database and its side files from the previous case must go
    // before the next open.
    std::filesystem::remove(path_);
    std::filesystem::remove(path_.string() + "-wal");
    std::filesystem::remove(path_.string() + "-shm");
    auto db = open();
    ASSERT_TRUE(db);
    // The table is made by hand before Migrate runs, whose CREATE TABLE IF NOT EXISTS then leaves
    // the planted row alone. Version 3 is refused for its dirty mark, and 99 for having no script.
    ASSERT_TRUE(db->execScript(bg_,
                               "CREATE TABLE schema_migrations (version uint64,dirty bool);"
                               "INSERT INTO schema_migrations VALUES " +
                                   c.row));
    EXPECT_EQ(errorText(Migrate(db)), c.want);
    // No script ran.
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'users'"), 0);
    ASSERT_TRUE(db->close());
  }
}

TEST_F(MigrateTest, FailedScriptRollsBackAndStaysDirty) {
  // Script 1 commits. Script 2 creates its table and then fails on the missing one, so the
  // rollback removes "two" again. Script 3 is never reached, and README does not match the naming
  // pattern.
  const base::embed::Entry entries[] = {
      {"001_one.up.sql", "CREATE TABLE one (x);"},
      {"002_two.up.sql", "CREATE TABLE two (x); INSERT INTO missing VALUES (1);"},
      {"003_three.up.sql", "CREATE TABLE three (x);"},
      {"README", "not a script"},
  };
  base::embed::Tree tree(entries, std::size(entries));
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(errorText(migrateFrom(db, tree, 1s)),
            "running migrations: applying 002_two.up.sql: no such table: missing");
  // The dirty mark for version 2 was committed before the script ran, so it outlives the rollback.
  // Of the three tables only "one" exists, and the next run stops at the mark.
  EXPECT_EQ(versions(*db), "2,1;");
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('one', 'two', 'three')"),
            1);
  EXPECT_EQ(errorText(migrateFrom(db, tree, 1s)),
            "running migrations: Dirty database version 2. Fix and force version.");
}

TEST_F(MigrateTest, WaitsForAnotherMigrator) {
  auto db = open();
  ASSERT_TRUE(db);
  // Must be the same name that MigrationLock builds, or the two would not compete. Opening the
  // database first has already made the folder.
  std::string lock_path = path_.string() + ".migrate.lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // A flock belongs to the open file, not to the process, so this separate descriptor blocks the
  // migration just as another process would.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const base::embed::Entry entries[] = {{"001_one.up.sql", "CREATE TABLE one (x);"}};
  base::embed::Tree tree(entries, 1);
  EXPECT_EQ(errorText(migrateFrom(db, tree, 100ms)),
            "running migrations: timeout: can't acquire database lock");
  ::close(fd);
  // Closing the descriptor released the lock. The timed-out run had created only the empty version
  // table, so this one starts from script 1.
  EXPECT_TRUE(migrateFrom(db, tree, 100ms));
  EXPECT_EQ(versions(*db), "1,0;");
}

// A database an older release left readable to the group and others is made owner-only at open.
TEST_F(MigrateTest, OpenTightensAnExistingFileAndItsSideFiles) {
  std::filesystem::create_directories(path_.parent_path());
  for (const auto& file : {path_.string(), path_.string() + "-wal", path_.string() + "-shm"}) {
    { std::ofstream touch(file); }
    // Sets the mode explicitly, because the mode of a newly created file depends on the umask.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  }
  auto db = open();
  ASSERT_TRUE(db);
  for (const auto& file : {path_.string(), path_.string() + "-wal", path_.string() + "-shm"})
    EXPECT_EQ(modeOf(file), 0600u) << file;
  // SQLite takes an empty file as an empty database, so the migration runs in full from here.
  ASSERT_TRUE(Migrate(db));
  EXPECT_EQ(versions(*db), "18,0;");
}

TEST_F(MigrateTest, OpenFailures) {
  std::filesystem::create_directories(dir_.path());
  { std::ofstream(dir_.path() / "file") << "x"; }
  { std::ofstream(dir_.path() / "junk.db") << std::string(4096, 'j'); }
  // A plain file stands where the folder should be, so the failure comes from making the
  // directory, before SQLite is involved.
  EXPECT_EQ(errorText(Open((dir_.path() / "file" / "x.db").string())),
            "creating database directory: mkdir " + (dir_.path() / "file").string() +
                ": not a directory");
  // 4096 bytes of 'j' carry no SQLite header. Open must already touch the content to report this,
  // instead of leaving it to the first query.
  EXPECT_EQ(errorText(Open((dir_.path() / "junk.db").string())),
            "pinging database: file is not a database");
}

// A bare file name is a file of the working directory, as any program's path would be.
TEST_F(MigrateTest, OpenTakesABareFileName) {
  std::filesystem::create_directories(dir_.path());
  // The working directory belongs to the whole process. It is restored before any assertion, since
  // a failed ASSERT returns at once and would leave later tests in this folder.
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  auto db = Open("bare.db");
  // The migration's lock file sits beside the database, named from the same bare path.
  const bool migrated = db && Migrate(*db).has_value();
  // Closed while the working directory is still the one that the bare path refers to.
  if (db) (void)(*db)->close();
  std::filesystem::current_path(before);
  ASSERT_TRUE(db) << errorText(db);
  EXPECT_TRUE(migrated);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "bare.db"));
}

// Gives each test its own fully migrated database, so rows inserted by one are not seen by
// another.
class SchemaTest : public MigrateTest {
 protected:
  void SetUp() override {
    db_ = open();
    ASSERT_TRUE(db_);
    ASSERT_TRUE(Migrate(db_));
  }
  std::shared_ptr<Db> db_;
};

TEST_F(SchemaTest, ProtocolCheck) {
  for (std::string protocol : {"local", "ftp", "sftp", "smb", "webdav", "s3", "nfs", "FTP"}) {
    SCOPED_TRACE(protocol);
    // The check is case-sensitive, so "FTP" is refused although "ftp" is accepted.
    bool known = protocol != "nfs" && protocol != "FTP";
    auto conn = db_->exec(bg_, "INSERT INTO connections (id, name, protocol) VALUES (?, ?, ?)",
                          {protocol, protocol, protocol});
    // Connections and pairs each have their own constraint, so a new protocol has to be allowed in
    // both tables. Here only the source side varies; the destination stays 'local'.
    auto pair = db_->exec(bg_,
                          "INSERT INTO transfer_pairs (id, name, src_protocol, src_path, "
                          "dst_protocol, dst_path) VALUES (?, 'p', ?, '/a', 'local', '/b')",
                          {protocol, protocol});
    EXPECT_EQ(conn.has_value(), known);
    EXPECT_EQ(pair.has_value(), known);
    if (!known) {
      EXPECT_TRUE(errorText(conn).starts_with("CHECK constraint failed")) << errorText(conn);
    }
  }
}

TEST_F(SchemaTest, DefaultsOfLaterMigrations) {
  // The inserts name just a few columns, so the values checked below come from the schema's
  // defaults.
  ASSERT_TRUE(exec(*db_,
                   "INSERT INTO transfer_pairs (id, name, src_protocol, src_path, dst_protocol, "
                   "dst_path) VALUES ('p', 'p', 'local', '/a', 'local', '/b')"));
  ASSERT_TRUE(exec(*db_, "INSERT INTO jobs (id, pair_id) VALUES ('j', 'p')"));
  ASSERT_TRUE(exec(*db_, "INSERT INTO connections (id, name, protocol) VALUES ('c', 'c', 'sftp')"));
  // In LIKE an underscore matches any one character, so the pattern checks the 19-character date
  // and time layout but not that the places hold digits.
  EXPECT_EQ(
      count(*db_,
            "SELECT COUNT(*) FROM transfer_pairs WHERE mode = 'copy' AND schedule_enabled = 1 "
            "AND \"recursive\" = 1 AND src_connection_id = '' AND filter_include = '' "
            "AND conflict_policy = 'skip' AND created_at LIKE '____-__-__ __:__:__'"),
      1);
  EXPECT_EQ(count(*db_,
                  "SELECT COUNT(*) FROM jobs WHERE state = 'PENDING' AND prioritized = 0 AND "
                  "resumed_from_job_id = '' AND started_at IS NULL"),
            1);
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM connections WHERE auth_method = 'password'"), 1);
}

TEST_F(SchemaTest, ForeignKeysAndCascades) {
  ASSERT_TRUE(
      exec(*db_, "INSERT INTO connections (id, name, protocol) VALUES ('c', 'c', 'local')"));
  ASSERT_TRUE(exec(*db_,
                   "INSERT INTO transfer_pairs (id, name, src_protocol, src_path, dst_protocol, "
                   "dst_path, src_connection_id) VALUES "
                   "('p1', 'one', 'local', '/a', 'local', '/b', 'c'), "
                   "('p2', 'two', 'local', '/a', 'local', '/b', 'c')"));
  ASSERT_TRUE(exec(*db_, "INSERT INTO jobs (id, pair_id) VALUES ('j1', 'p1'), ('j2', 'p2')"));
  ASSERT_TRUE(exec(*db_,
                   "INSERT INTO job_files (id, job_id, src_path, dst_path) VALUES "
                   "('f1', 'j1', 'a', 'b'), ('f2', 'j2', 'a', 'b')"));
  ASSERT_TRUE(exec(*db_, "INSERT INTO reports (id, job_id) VALUES ('r1', 'j1')"));

  EXPECT_EQ(errorText(db_->exec(bg_, "INSERT INTO jobs (id, pair_id) VALUES ('j3', 'nope')")),
            "FOREIGN KEY constraint failed");

  // The delete runs down two levels: pair p1 takes job j1 with it, and j1 takes file f1 and report
  // r1. Job j2 and file f2 of the other pair remain.
  ASSERT_TRUE(exec(*db_, "DELETE FROM transfer_pairs WHERE id = 'p1'"));
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM jobs"), 1);
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM job_files"), 1);
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM reports"), 0);

  ASSERT_TRUE(exec(*db_, "DELETE FROM connections WHERE id = 'c'"));
  // Deleting a connection does not cascade. Pair p2 stays and still names 'c', so code reading
  // src_connection_id must expect an id with no matching connection.
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM transfer_pairs WHERE src_connection_id = 'c'"), 1);
}

}  // namespace
}  // namespace varnel::database
