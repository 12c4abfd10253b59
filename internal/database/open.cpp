#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/database/db.hpp"
#include "internal/platform/mkdir.hpp"

namespace varnel::database {

namespace {

// Connection settings, in this order, on the one connection.
// The busy time-out comes first: switching to WAL takes a lock, and a file another process is
// setting up must be waited for, not failed on.
const std::vector<std::string> kPragmas = {
    "busy_timeout = 5000", "journal_mode = WAL", "synchronous = NORMAL",
    "cache_size = -20000", "foreign_keys = ON",  "temp_store = MEMORY",
};

bool inMemory(const std::string& path) {
  return path.empty() || path.starts_with(":memory:");
}

// Creates a missing database file owner-only; SQLite gives its -wal and -shm files the same mode.
base::Status createOwnerOnly(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return base::fail(base::errnoError(errno, "open " + path));
  }
  int rc = ::fchmod(fd, 0600);
  int err = errno;
  ::close(fd);
  if (rc != 0) return base::fail(base::errnoError(err, "chmod " + path));
  return {};
}

// An existing file of ours that others may read is made owner-only; one that belongs to another
// account is left as its owner set it (we could not change it, and refusing would stop a setup
// that works).
base::Status tighten(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  if ((st.st_mode & 077) == 0 || st.st_uid != ::geteuid()) return {};
  if (::chmod(path.c_str(), st.st_mode & 0700) != 0)
    return base::fail(base::errnoError(errno, "chmod " + path));
  return {};
}

// The file and the side files SQLite and the migration lock keep beside it.
base::Status tightenAll(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal", ".migrate.lock"})
    VN_TRY(tighten(path + suffix));
  return {};
}

// A database in WAL mode (not one in memory, which keeps its own journal) checkpoints on a task
// of its own rather than in whichever commit fills the WAL.
base::Status checkpointWalInBackground(Db& db) {
  std::string mode;
  VN_TRY(db.queryOne(base::Context::background(), "PRAGMA journal_mode", {}, [&](const Row& row) {
    mode = row.getText(0);
    return base::Status{};
  }));
  if (mode != "wal") return {};
  return db.checkpointInBackground();
}

}  // namespace

base::Result<std::shared_ptr<Db>> Open(const std::string& path) {
  if (!inMemory(path)) {
    // A bare file name lives in the working directory, which is there already.
    if (auto dir = std::filesystem::path(path).parent_path(); !dir.empty())
      VN_TRY_WRAP(platform::mkdirAll(dir.string(), 0700), "creating database directory");
    VN_TRY_WRAP(createOwnerOnly(path), "opening database");
    VN_TRY_WRAP(tightenAll(path), "opening database");
  }
  auto db = Db::open(path, {});
  if (!db) return base::fail(db.error().wrap("opening database"));
  // The pragmas are the first statements to touch the file, so they are part of the ping.
  auto ping = [&]() -> base::Status {
    for (const auto& pragma : kPragmas)
      VN_TRY((*db)->exec(base::Context::background(), "PRAGMA " + pragma));
    VN_TRY((*db)->exec(base::Context::background(), "SELECT 1"));
    return {};
  };
  if (auto pinged = ping(); !pinged) {
    (void)(*db)->close();
    return base::fail(pinged.error().wrap("pinging database"));
  }
  if (auto started = checkpointWalInBackground(**db); !started) {
    (void)(*db)->close();
    return base::fail(started.error().wrap("starting checkpoints"));
  }
  return db;
}

}  // namespace varnel::database
