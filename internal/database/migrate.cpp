/*
 * Brings a database up to the newest embedded up script. migrateFrom makes the version table,
 * reads the scripts into a map ordered by version, takes a lock and hands over to applyPending.
 * For each pending script three transactions commit in turn: the version marked dirty, the script
 * itself, and the version marked clean. A failure or crash in between leaves the dirty mark
 * behind, and later runs refuse to go on from it. The recorded version is read only under the
 * lock, so a runner that had to wait sees what the previous one did.
 */
#include "internal/database/migrate.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

namespace varnel::base::embed {
const Tree& migrations();
}

namespace varnel::database {

namespace {

using base::Context;
using base::Status;
using Clock = std::chrono::steady_clock;

constexpr auto kLockTimeout = std::chrono::seconds(15);
// Pause between attempts, needed because flock itself has no timeout.
constexpr auto kLockPoll = std::chrono::milliseconds(25);

// The text is only a view, so the data behind the tree must outlive the script.
struct Script {
  std::int64_t version = 0;
  std::string name;
  std::string_view text;
};

struct Current {
  std::int64_t version = 0;
  bool dirty = false;
};

// Runs on every migration and before the lock is taken, so both statements must do nothing when
// their object exists.
Status createVersionTable(Db& db) {
  return db.execScript(Context::background(),
                       "CREATE TABLE IF NOT EXISTS schema_migrations (version uint64,dirty bool); "
                       "CREATE UNIQUE INDEX IF NOT EXISTS version_unique ON schema_migrations "
                       "(version);");
}

// Up scripts by version; names are "<version>_<title>.up.<ext>", anything else is not a script.
base::Result<std::map<std::int64_t, Script>> readScripts(const base::embed::Tree& tree) {
  // For "001_one.up.sql" the groups are "001", "one", "up" and "sql".
  static const std::regex kName(R"(^([0-9]+)_(.*)\.(down|up)\.(.*)$)");
  std::map<std::int64_t, Script> scripts;
  for (auto path : tree.list()) {
    std::string name(path);
    std::smatch m;
    if (name.find('/') != std::string::npos || !std::regex_match(name, m, kName)) continue;
    if (m[3] != "up") continue;
    std::int64_t version = 0;
    // The pattern admits only digits, but too many of them overflow and make stoll throw. Such a
    // file is skipped like any other name that is not a script.
    try {
      version = std::stoll(m[1]);
    } catch (const std::exception&) {
      continue;
    }
    // Versions are compared as numbers, so "1_a.up.sql" and "001_b.up.sql" clash. Neither could be
    // ordered before the other.
    if (scripts.contains(version)) return base::failf("duplicate migration file: {}", name);
    scripts.emplace(version, Script{version, name, *tree.open(path)});
  }
  return scripts;
}

// Held while one runner migrates: a lock within the process and an flock between processes.
class MigrationLock {
 public:
  // One deadline covers both locks. On an early return the half-built object is destroyed and
  // releases just what it had taken, which is why inProcess_ and fd_ are set as soon as each step
  // succeeds.
  static base::Result<std::unique_ptr<MigrationLock>> take(const std::string& dbPath,
                                                           std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    std::unique_ptr<MigrationLock> lock(new MigrationLock());
    if (!processMutex().try_lock_until(deadline)) return timedOut();
    lock->inProcess_ = true;
    // Without a database file there is nothing to share with other processes, so the mutex is
    // enough.
    if (dbPath.empty() || dbPath.starts_with(":memory:")) return lock;
    std::string lockPath = dbPath + ".migrate.lock";
    lock->fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock->fd_ < 0) return base::fail(base::errnoError(errno, "open " + lockPath));
    ::fchmod(lock->fd_, 0600);
    while (::flock(lock->fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR)
        return base::fail(base::errnoError(errno, "flock " + lockPath));
      // Checked only after a failed attempt, so even a zero timeout tries the lock once.
      if (Clock::now() >= deadline) return timedOut();
      std::this_thread::sleep_for(kLockPoll);
    }
    return lock;
  }

  // The mutex must be unlocked by the thread that locked it, so destroy the lock on the thread
  // that called take. The lock file stays on disk.
  ~MigrationLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the descriptor drops the flock
    if (inProcess_) processMutex().unlock();
  }
  MigrationLock(const MigrationLock&) = delete;
  MigrationLock& operator=(const MigrationLock&) = delete;

 private:
  MigrationLock() = default;
  // One mutex serves the whole process, so migrations of different databases wait for each other
  // too.
  static std::timed_mutex& processMutex() {
    static std::timed_mutex mu;
    return mu;
  }
  static std::unexpected<base::Error> timedOut() {
    return base::fail("timeout: can't acquire database lock");
  }
  int fd_ = -1;
  bool inProcess_ = false;
};

// An empty optional means no version was ever recorded, and applyPending then starts at the first
// script.
base::Result<std::optional<Current>> readCurrent(Db& db) {
  std::optional<Current> current;
  VN_TRY(db.query(Context::background(), "SELECT version, dirty FROM schema_migrations LIMIT 1", {},
                  [&](const Row& row) -> Status {
                    current = Current{row.getInt(0), row.getInt(1) != 0};
                    return {};
                  }));
  return current;
}

// The table holds one row: deleted and rewritten in one transaction.
Status setVersion(Db& db, std::int64_t version, bool dirty) {
  auto ctx = Context::background();
  auto tx = db.begin(ctx);
  if (!tx) return base::fail(tx.error());
  // If the insert fails, dropping the transaction brings the deleted row back, so the old version
  // is not lost.
  VN_TRY((*tx)->exec(ctx, "DELETE FROM schema_migrations"));
  VN_TRY((*tx)->exec(ctx, "INSERT INTO schema_migrations (version, dirty) VALUES (?, ?)",
                     {version, dirty}));
  return (*tx)->commit();
}

Status runScript(Db& db, const Script& script) {
  auto ctx = Context::background();
  auto tx = db.begin(ctx);
  if (!tx) return base::fail(tx.error());
  VN_TRY((*tx)->execScript(ctx, script.text));  // the Tx rolls back when it goes out of scope
  return (*tx)->commit();
}

Status applyPending(Db& db, const std::map<std::int64_t, Script>& scripts) {
  auto current = readCurrent(db);
  if (!current) return base::fail(current.error());
  if (*current) {
    auto [version, dirty] = **current;
    if (dirty) return base::failf("Dirty database version {}. Fix and force version.", version);
    if (!scripts.contains(version))
      return base::failf(
          "no migration found for version {}: read down for version {} migrations: file does not "
          "exist",
          version, version);
  }
  // Starts after the recorded version: with scripts 1, 2, 3 and version 2 recorded, only 3 runs. A
  // script added later with a lower number than the recorded one is never run.
  auto from = *current ? scripts.upper_bound((*current)->version) : scripts.begin();
  for (auto it = from; it != scripts.end(); ++it) {
    const Script& script = it->second;
    // Committed before the script starts, so the mark survives the script's rollback.
    VN_TRY_WRAP(setVersion(db, script.version, true),
                fmt::format("recording version {}", script.version));
    VN_TRY_WRAP(runScript(db, script), "applying " + script.name);
    VN_TRY_WRAP(setVersion(db, script.version, false),
                fmt::format("recording version {}", script.version));
  }
  return {};
}

}  // namespace

Status migrateFrom(const std::shared_ptr<Db>& db, const base::embed::Tree& tree,
                   std::chrono::milliseconds lockTimeout) {
  if (!db) return base::fail(base::Error("database is closed").wrap("creating migration driver"));
  VN_TRY_WRAP(createVersionTable(*db), "creating migration driver");
  auto scripts = readScripts(tree);
  if (!scripts) return base::fail(scripts.error().wrap("creating migration source"));
  auto lock = MigrationLock::take(db->path(), lockTimeout);
  if (!lock) return base::fail(lock.error().wrap("running migrations"));
  VN_TRY_WRAP(applyPending(*db, *scripts), "running migrations");
  return {};
}

Status Migrate(const std::shared_ptr<Db>& db) {
  return migrateFrom(db, base::embed::migrations(),
                     std::chrono::duration_cast<std::chrono::milliseconds>(kLockTimeout));
}

}  // namespace varnel::database
