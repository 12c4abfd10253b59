#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/database/db.hpp"

namespace varnel::database {

namespace {

// Connection settings, in this order, on the one connection.
const std::vector<std::string> kPragmas = {
    "journal_mode = WAL",  "busy_timeout = 5000", "synchronous = NORMAL",
    "cache_size = -20000", "foreign_keys = ON",   "temp_store = MEMORY",
};

bool inMemory(const std::string& path) {
  return path.empty() || path.starts_with(":memory:");
}

// Creates dir and its missing parents owner-only; folders that exist keep their mode.
base::Status makeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::fail(base::errnoError(ENOTDIR, "mkdir " + dir));
  }
  auto parent = std::filesystem::path(dir).parent_path().string();
  if (parent != dir) VN_TRY(makeDirs(parent));
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST) return {};
    return base::fail(base::errnoError(errno, "mkdir " + dir));
  }
  // Explicit, so the umask cannot widen or narrow it.
  if (::chmod(dir.c_str(), 0700) != 0) return base::fail(base::errnoError(errno, "chmod " + dir));
  return {};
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

}  // namespace

base::Result<std::shared_ptr<Db>> Open(const std::string& path) {
  if (!inMemory(path)) {
    VN_TRY_WRAP(makeDirs(std::filesystem::path(path).parent_path().string()),
                "creating database directory");
    VN_TRY_WRAP(createOwnerOnly(path), "opening database");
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
  return db;
}

}  // namespace varnel::database
