#include "internal/protocol/sftp.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "internal/base/slashpath.hpp"
#include "internal/base/strings.hpp"
#include "internal/config/config.hpp"
#include "internal/protocol/relpath.hpp"
#include "internal/protocol/sftp_io.hpp"
#include "internal/protocol/sftp_session.hpp"
#include "internal/protocol/sftp_streams.hpp"

namespace varnel::protocol {

using sftp::Auth;
using sftp::callerError;
using sftp::Conn;
using sftp::failStatus;
using sftp::Lease;
using sftp::RemoteFile;
using sftp::SftpReader;
using sftp::SftpWriter;
using sftp::statusError;

namespace {

// Protocol version 3 gives times in whole seconds.
constexpr std::chrono::nanoseconds kTimeUnit = std::chrono::seconds(1);

struct Attrs {
  std::int64_t size = 0;
  base::SysTime mtime{};
  bool dir = false;
};

Attrs attrsOf(sftp_attributes a) {
  Attrs out;
  // A size past 64 bits is no size: the listing skips it as invalid.
  const auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  out.size = a->size > most ? -1 : static_cast<std::int64_t>(a->size);
  std::uint64_t secs = a->mtime64 != 0 ? a->mtime64 : a->mtime;
  // A time beyond the clock stays unknown.
  if (secs <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    out.mtime = base::clockTime(std::chrono::seconds(static_cast<std::int64_t>(secs)))
                    .value_or(base::SysTime{});
  out.dir = a->type == SSH_FILEXFER_TYPE_DIRECTORY || (a->permissions & S_IFMT) == S_IFDIR;
  return out;
}

// stat (follow = true) or lstat, under c.mu.
base::Result<Attrs> statLocked(Conn& c, const std::string& path, bool follow) {
  if (c.closed()) return failStatus(c);
  sftp_attributes a = follow ? sftp_stat(c.sftp, path.c_str()) : sftp_lstat(c.sftp, path.c_str());
  if (a == nullptr) return failStatus(c);
  c.answered();
  Attrs out = attrsOf(a);
  sftp_attributes_free(a);
  return out;
}

base::Result<Attrs> stat(Conn& c, const std::string& path, bool follow = true) {
  std::lock_guard lock(c.mu);
  return statLocked(c, path, follow);
}

std::string childPath(const std::string& dir, const std::string& name);

// A directory entry; a symbolic link carries its target's attributes where it has one.
struct DirEntry {
  FileInfo info;
  bool link = false;
  bool broken = false;  // a link whose target cannot be read
};

// `listed`: the entries of the listing this folder belongs to so far; the folder fails once
// they and its own pass kMaxListingEntries (an error of kind Invalid), so a folder whose
// listing never ends cannot hold the caller.
base::Result<std::vector<DirEntry>> listDir(Conn& c, const std::string& path,
                                            std::size_t listed = 0) {
  std::lock_guard lock(c.mu);
  if (c.closed()) return failStatus(c);
  sftp_dir d = sftp_opendir(c.sftp, path.c_str());
  if (d == nullptr) return failStatus(c);
  std::vector<DirEntry> out;
  while (sftp_attributes a = sftp_readdir(c.sftp, d)) {
    c.answered();
    if (listed + out.size() >= kMaxListingEntries) {
      sftp_attributes_free(a);
      sftp_closedir(d);
      return listingTooLarge(path);
    }
    std::string name = a->name == nullptr ? "" : a->name;
    Attrs at = attrsOf(a);
    bool link = a->type == SSH_FILEXFER_TYPE_SYMLINK;
    sftp_attributes_free(a);
    if (name.empty() || name == "." || name == "..") continue;
    bool broken = false;
    // A reader follows the link, so the listing must give the size it will deliver.
    if (link) {
      auto target = statLocked(c, childPath(path, name), true);
      if (target) at = *target;
      broken = !target;
    }
    out.push_back({FileInfo{std::move(name), at.size, at.mtime, at.dir, kTimeUnit}, link, broken});
  }
  bool whole = sftp_dir_eof(d) == 1;
  auto err = whole ? base::Error() : statusError(c);
  sftp_closedir(d);
  if (!whole) return std::unexpected(err);
  return out;
}

std::string childPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

std::string parentOf(const std::string& path) {
  return base::dirName(path);
}

// Makes path and its missing parents; an existing directory is fine.
base::Status mkdirAll(Conn& c, const std::string& path) {
  if (path.empty() || path == "." || path == "/") return {};
  std::lock_guard lock(c.mu);
  std::vector<std::string> missing;
  for (std::string p = path; !p.empty() && p != "." && p != "/"; p = parentOf(p)) {
    auto st = statLocked(c, p, true);
    if (st && st->dir) break;
    if (st) return base::failf("mkdir {}: not a directory", base::quote(p));
    if (c.closed()) return std::unexpected(st.error());
    missing.push_back(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (c.closed()) return failStatus(c);
    if (sftp_mkdir(c.sftp, it->c_str(), 0755) == 0) {
      c.answered();
      continue;
    }
    auto err = statusError(c);
    auto st = statLocked(c, *it, true);
    if (!st || !st->dir) return std::unexpected(err);  // not made by a racing caller either
  }
  return {};
}

// Depth first, in server order, links not followed; an unreadable folder is left out, named
// as skipped, and marks the listing incomplete.
base::Status walk(const base::Context& ctx, Conn& c, const std::string& dir, const std::string& rel,
                  Listing& out) {
  VN_TRY(ctx.err());
  VN_TRY(WalkBounds::checkDepth(rel));
  auto entries = listDir(c, dir, out.files.size() + out.skipped.size());
  if (!entries && entries.error().is(base::ErrorKind::Invalid))
    return std::unexpected(entries.error());
  if (!entries && c.broken()) {
    VN_TRY(ctx.err());
    return std::unexpected(entries.error().wrapf("readdir {}", base::quote(dir)));
  }
  if (!entries) {
    skipUnreadableFolder(out, rel, entries.error().wrapf("readdir {}", base::quote(dir)));
    return {};
  }
  for (auto& [e, link, broken] : *entries) {
    VN_TRY(ctx.err());
    std::string child = rel.empty() ? e.Path : rel + "/" + e.Path;
    // Links are not descended: a link to a folder, or to nothing, is left out and said so.
    if (link && (e.IsDir || broken)) {
      out.skipped.push_back({std::move(child), 0, "not a regular file"});
      continue;
    }
    if (e.IsDir) {
      VN_TRY(walk(ctx, c, childPath(dir, e.Path), child, out));
      continue;
    }
    addListedFile(out, FileInfo{std::move(child), e.Size, e.ModTime, false, e.ModTimeUnit});
  }
  return {};
}

// A write at offset was refused and the file is now shorter than the offset: the server
// (rclone's) empties a file it opens for writing and takes writes only from its start, so the
// prefix a resume went on from is gone and only a copy from 0 can follow.
bool lostPrefix(Conn& c, const std::string& path, std::int64_t offset) {
  auto st = stat(c, path);
  return st && st->size < offset;
}

// Several streams for one file were measured to pay against OpenSSH's server (a 1 GiB file
// in a third of one stream's time on loopback) and to cost against rclone's (four to eight
// times one stream's time: it serves the handles of one file in turn), so only OpenSSH's
// server is read that way.
bool servesStreams(Conn& c) {
  std::lock_guard lock(c.mu);
  return !c.closed() && ssh_get_openssh_version(c.ssh) > 0;
}

}  // namespace

std::string DefaultKnownHostsFile() {
  return config::DataDir() + "/known_hosts";
}

std::shared_ptr<Handler> NewSFTP(SFTPOptions opts) {
  if (opts.knownHostsFile.empty()) opts.knownHostsFile = DefaultKnownHostsFile();
  return std::make_shared<SFTP>(std::move(opts));
}

std::shared_ptr<Handler> NewSFTP() {
  return NewSFTP(SFTPOptions{});
}
base::Result<std::string> sftpJoin(const std::string& base, const std::string& rel) {
  std::string_view r = rel;
  while (r.starts_with('/'))
    r.remove_prefix(1);
  std::string cleaned = base::cleanPath(r);
  if (cleaned == ".") return base.empty() ? std::string(".") : base;
  if (cleaned == ".." || cleaned.starts_with("../"))
    return base::fail("invalid path: path escapes base directory");
  if (base.empty()) return cleaned;
  return base::cleanPath(base + "/" + cleaned);
}

SFTP::SFTP(SFTPOptions opts) : opts_(std::move(opts)) {}

SFTP::~SFTP() {
  (void)Close();
}

void SFTP::drop(const std::string& key, const std::shared_ptr<Conn>& conn) {
  std::lock_guard lock(mu_);
  auto it = clients_.find(key);
  if (it == clients_.end()) return;
  std::erase(it->second, conn);
  pruneLocked(key);
}

void SFTP::pruneLocked(const std::string& key) {
  auto it = clients_.find(key);
  if (it == clients_.end()) return;
  std::erase_if(it->second, [](auto& c) { return c->broken(); });
  if (!it->second.empty()) return;
  clients_.erase(it);
  limits_.erase(key);
}

base::Result<Lease> SFTP::dial(const base::Context& ctx, const Endpoint& ep) {
  // A lease under a context that has ended would stop the session it takes.
  VN_TRY(ctx.err());
  std::string key = sftpConnKey(ep);
  for (;;) {
    auto lease = leaseOrDial(ctx, ep, key);
    if (lease || ctx.done()) return lease;
    auto more = keepToOpenSessions(ctx, key);
    if (!more) return std::unexpected(more.error().wrapf("SSH dial {}", sftpAddress(ep)));
    if (!*more) return lease;
  }
}

// A server may refuse the account a further session (a login limit): then the sessions it
// has are all it gets, until none is left. Dials still under way may bring the one session
// this dial was refused beside.
base::Result<bool> SFTP::keepToOpenSessions(const base::Context& ctx, const std::string& key) {
  std::unique_lock lock(mu_);
  bool settled = dialed_.wait(lock, ctx.stopToken(), [&] {
    auto d = dialing_.find(key);
    return d == dialing_.end() || d->second <= 0;
  });
  if (!settled) return std::unexpected(ctx.err().error());
  auto it = clients_.find(key);
  if (it == clients_.end() || it->second.empty()) return false;
  limits_[key] = static_cast<int>(it->second.size());
  return true;
}

base::Result<Lease> SFTP::leaseOrDial(const base::Context& ctx, const Endpoint& ep,
                                      const std::string& key) {
  std::shared_ptr<Conn> cached;
  {
    std::unique_lock lock(mu_);
    for (;;) {
      pruneLocked(key);
      auto limit = limits_.find(key);
      const int most = limit == limits_.end() ? opts_.maxSessionsPerKey
                                              : std::min(opts_.maxSessionsPerKey, limit->second);
      auto it = clients_.find(key);
      auto* pool = it == clients_.end() ? nullptr : &it->second;
      int sessions = (pool == nullptr ? 0 : static_cast<int>(pool->size())) + dialing_[key];
      if (pool != nullptr) {
        auto idle = std::find_if(pool->begin(), pool->end(), [](auto& c) { return c->users == 0; });
        if (idle != pool->end()) {
          cached = *idle;
          break;
        }
      }
      if (sessions < most) {
        ++dialing_[key];
        break;
      }
      if (pool != nullptr && !pool->empty()) {
        cached = *std::min_element(pool->begin(), pool->end(),
                                   [](auto& a, auto& b) { return a->users < b->users; });
        break;
      }
      // Every slot is a dial under way: share what it brings, unless the caller gives up first.
      auto ended = dialsEnded_;
      if (!dialed_.wait(lock, ctx.stopToken(), [&] { return dialsEnded_ != ended; }))
        return std::unexpected(ctx.err().error().wrapf("SSH dial {}", sftpAddress(ep)));
    }
  }
  if (cached) {
    Lease lease(cached, ctx);
    if (probe(*cached)) return lease;
    drop(key, cached);
    cached->stop();
    std::lock_guard lock(mu_);
    ++dialing_[key];
  }
  auto opened = openSession(ctx, ep, key);
  {
    std::lock_guard lock(mu_);
    if (--dialing_[key] <= 0) dialing_.erase(key);
    ++dialsEnded_;
  }
  dialed_.notify_all();
  return opened;
}

base::Result<Lease> SFTP::openSession(const base::Context& ctx, const Endpoint& ep,
                                      const std::string& key) {
  if (ep.Host.empty()) return base::fail("SFTP host is required");
  if (ep.User.empty()) return base::fail("SFTP username is required");
  Auth auth;
  VN_TRY(chooseAuth(ep, auth));
  auto conn = connectSession(ctx, ep, opts_, auth);
  if (!conn) return std::unexpected(conn.error());
  Lease lease(*conn, ctx);
  std::lock_guard lock(mu_);
  clients_[key].push_back(*conn);
  ++dials_;
  return lease;
}

std::optional<Lease> SFTP::freeSession(const base::Context& ctx, const Endpoint& ep) {
  if (ctx.done()) return std::nullopt;
  const std::string key = sftpConnKey(ep);
  std::optional<Lease> idle;
  {
    std::lock_guard lock(mu_);
    pruneLocked(key);
    auto it = clients_.find(key);
    if (it != clients_.end()) {
      auto& pool = it->second;
      auto found = std::find_if(pool.begin(), pool.end(), [](auto& c) { return c->users == 0; });
      // Leased under the lock, so no other caller takes it as idle too.
      if (found != pool.end()) idle.emplace(*found, ctx);
    }
    if (!idle) {
      const int sessions =
          (it == clients_.end() ? 0 : static_cast<int>(it->second.size())) + dialing_[key];
      if (sessions >= streamsLocked(key)) return std::nullopt;
      ++dialing_[key];
    }
  }
  if (idle) {
    if (probe(**idle)) return idle;
    return std::nullopt;
  }
  auto opened = openSession(ctx, ep, key);
  {
    std::lock_guard lock(mu_);
    if (--dialing_[key] <= 0) dialing_.erase(key);
    ++dialsEnded_;
    // A server that refuses the account a further session keeps the count it has.
    auto it = clients_.find(key);
    if (!opened && !ctx.done() && it != clients_.end() && !it->second.empty())
      limits_[key] = static_cast<int>(it->second.size());
  }
  dialed_.notify_all();
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

int SFTP::streamsLocked(const std::string& key) const {
  auto limit = limits_.find(key);
  return limit == limits_.end() ? opts_.maxSessionsPerKey
                                : std::min(opts_.maxSessionsPerKey, limit->second);
}

std::size_t SFTP::cachedSessions() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (auto& [key, pool] : clients_)
    n += std::count_if(pool.begin(), pool.end(), [](auto& c) { return !c->broken(); });
  return n;
}

std::uint64_t SFTP::dials() const {
  std::lock_guard lock(mu_);
  return dials_;
}

base::Status SFTP::Close() {
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, pool] : clients_)
      all.insert(all.end(), pool.begin(), pool.end());
    clients_.clear();
    limits_.clear();
  }
  // Calls in progress end first, so that no close below waits for a stalled server.
  for (auto& c : all)
    c->stop();
  for (auto& c : all)
    c->close();
  return {};
}

base::Status SFTP::TestConnection(const base::Context& ctx, const Endpoint& ep) {
  auto lease = dial(ctx, ep);
  if (!lease) return std::unexpected(lease.error());
  auto st = stat(**lease, ep.Path.empty() ? "." : ep.Path);
  if (!st)
    return std::unexpected(callerError(ctx, st.error()).wrapf("path {}", base::quote(ep.Path)));
  if (!st->dir) return base::failf("path {} is not a directory", base::quote(ep.Path));
  return {};
}

base::Result<Listing> SFTP::ListFiles(const base::Context& ctx, const Endpoint& ep) {
  auto lease = dial(ctx, ep);
  if (!lease) return std::unexpected(lease.error());
  Listing out;
  VN_TRY(walk(ctx, **lease, ep.Path.empty() ? "." : ep.Path, "", out));
  return out;
}

namespace {

// A folder below the base; the base itself, unchanged, for an empty one.
base::Result<std::string> folderPath(const Endpoint& ep, const std::string& dir) {
  if (dir.empty()) return ep.Path.empty() ? "." : ep.Path;
  return sftpJoin(ep.Path, dir);
}

}  // namespace

base::Result<std::vector<FileInfo>> SFTP::ReadDir(const base::Context& ctx, const Endpoint& ep,
                                                  const std::string& dir) {
  auto lease = dial(ctx, ep);
  if (!lease) return std::unexpected(lease.error());
  auto path = folderPath(ep, dir);
  if (!path) return std::unexpected(path.error());
  auto entries = listDir(**lease, *path);
  if (!entries && entries.error().is(base::ErrorKind::Invalid))
    return std::unexpected(entries.error());
  if (!entries)
    return std::unexpected(
        callerError(ctx, entries.error()).wrapf("readdir {}", base::quote(*path)));
  std::vector<FileInfo> out;
  out.reserve(entries->size());
  for (auto& e : *entries)
    out.push_back(std::move(e.info));
  std::sort(out.begin(), out.end(),
            [](const FileInfo& a, const FileInfo& b) { return a.Path < b.Path; });
  return out;
}

base::Result<ReaderPtr> SFTP::ReadFile(const base::Context& ctx, const Endpoint& ep,
                                       const std::string& path) {
  return ReadFileAt(ctx, ep, path, 0);
}

base::Result<ReaderPtr> SFTP::ReadFileAt(const base::Context& ctx, const Endpoint& ep,
                                         const std::string& path, std::int64_t offset) {
  auto lease = dial(ctx, ep);
  if (!lease) return std::unexpected(lease.error());
  auto full = sftpJoin(ep.Path, path);
  if (!full) return std::unexpected(full.error());
  auto f = openFile(std::move(*lease), *full, O_RDONLY, 0);
  if (!f) return std::unexpected(callerError(ctx, f.error()).wrapf("open {}", base::quote(*full)));
  if (offset < 0) {
    (void)closeFile(**f);
    return base::failf("seek {} to {}: invalid argument", path, offset);
  }
  std::uint64_t size = 0;
  {
    std::lock_guard lock((*f)->conn().mu);
    if (sftp_file h = (*f)->get()) {
      if (sftp_attributes a = sftp_fstat(h)) {
        size = a->size;
        sftp_attributes_free(a);
      }
    }
  }
  const auto from = static_cast<std::uint64_t>(offset);
  if (size <= from || size - from < sftp::kStreamsFrom || opts_.maxSessionsPerKey < 2 ||
      !servesStreams((*f)->conn()))
    return std::make_unique<SftpReader>(std::move(*f), ctx, from, size);
  auto more = [this, ep, path = *full](const base::Context& c) -> std::unique_ptr<RemoteFile> {
    auto lease = freeSession(c, ep);
    if (!lease) return nullptr;
    auto opened = sftp::openFile(std::move(*lease), path, O_RDONLY, 0);
    return opened ? std::move(*opened) : nullptr;
  };
  return std::make_unique<sftp::StreamsReader>(std::move(*f), ctx, from, size,
                                               opts_.maxSessionsPerKey, std::move(more));
}

base::Status SFTP::writeAt(const base::Context& ctx, const Endpoint& ep, const std::string& path,
                           base::Reader& src, std::int64_t offset, bool truncate) {
  auto lease = dial(ctx, ep);
  if (!lease) return std::unexpected(lease.error());
  auto full = sftpJoin(ep.Path, path);
  if (!full) return std::unexpected(full.error());
  std::string parent = parentOf(*full);
  if (auto made = mkdirAll(**lease, parent); !made)
    return std::unexpected(callerError(ctx, made.error()).wrapf("mkdir {}", base::quote(parent)));
  int flags = truncate ? (O_RDWR | O_CREAT | O_TRUNC) : (O_WRONLY | O_CREAT);
  auto f = openFile(std::move(*lease), *full, flags, truncate ? 0666 : 0644);
  if (!f) {
    std::string step = truncate ? fmt::format("create {}", base::quote(*full))
                                : fmt::format("open {} for write", base::quote(*full));
    return std::unexpected(callerError(ctx, f.error()).wrap(step));
  }
  if (offset < 0) {
    (void)closeFile(**f);
    return base::failf("seek to {}: invalid argument", offset);
  }
  // A file opened without truncation keeps at least its old size whatever fails.
  std::uint64_t keepSize = truncate ? 0 : std::numeric_limits<std::uint64_t>::max();
  if (!truncate) {
    std::lock_guard lock((*f)->conn().mu);
    if (sftp_file h = (*f)->get()) {
      if (sftp_attributes a = sftp_fstat(h)) {
        keepSize = a->size;
        sftp_attributes_free(a);
      }
    }
  }
  SftpWriter dst(**f, *full, static_cast<std::uint64_t>(offset), keepSize);
  auto copied = base::copy(ctx, dst, src);
  auto finished = dst.finish();
  if (copied && !finished) copied = std::unexpected(finished.error());
  auto closed = closeFile(**f);
  if (!copied) {
    auto err = callerError(ctx, copied.error());
    if (truncate) return std::unexpected(err.wrapf("write {}", base::quote(*full)));
    if (offset > 0 && !ctx.done() && lostPrefix((*f)->conn(), *full, offset))
      return base::fail(fmt::format("write {} at {}: the server writes a file only from its "
                                    "start and emptied it",
                                    base::quote(*full), offset),
                        base::ErrorKind::Unsupported);
    return std::unexpected(err);
  }
  if (!closed)
    return std::unexpected(callerError(ctx, closed.error()).wrapf("close {}", base::quote(*full)));
  return {};
}

base::Status SFTP::WriteFile(const base::Context& ctx, const Endpoint& ep, const std::string& path,
                             base::Reader& src, std::int64_t) {
  return writeAt(ctx, ep, path, src, 0, true);
}

base::Status SFTP::WriteFileAt(const base::Context& ctx, const Endpoint& ep,
                               const std::string& path, base::Reader& src, std::int64_t offset,
                               std::int64_t) {
  return writeAt(ctx, ep, path, src, offset, false);
}

base::Status SFTP::MkdirAll(const base::Context& ctx, const Endpoint& ep, const std::string& path) {
  auto lease = dial(ctx, ep);
  if (!lease) return std::unexpected(lease.error());
  auto full = sftpJoin(ep.Path, path);
  if (!full) return std::unexpected(full.error());
  auto made = mkdirAll(**lease, *full);
  if (!made) return std::unexpected(callerError(ctx, made.error()));
  return {};
}

base::Status SFTP::DeleteFile(const base::Context& ctx, const Endpoint& ep,
                              const std::string& path) {
  auto lease = dial(ctx, ep);
  if (!lease) return std::unexpected(lease.error());
  auto full = sftpJoin(ep.Path, path);
  if (!full) return std::unexpected(full.error());
  Conn& c = **lease;
  std::lock_guard lock(c.mu);
  auto st = statLocked(c, *full, false);
  if (!st)
    return std::unexpected(callerError(ctx, st.error()).wrapf("remove {}", base::quote(*full)));
  int rc = st->dir ? sftp_rmdir(c.sftp, full->c_str()) : sftp_unlink(c.sftp, full->c_str());
  if (rc != 0)
    return std::unexpected(callerError(ctx, statusError(c)).wrapf("remove {}", base::quote(*full)));
  return {};
}

base::Result<std::int64_t> SFTP::FileSize(const base::Context& ctx, const Endpoint& ep,
                                          const std::string& path) {
  auto lease = dial(ctx, ep);
  if (!lease) return std::unexpected(lease.error());
  auto full = sftpJoin(ep.Path, path);
  if (!full) return std::int64_t{0};
  auto st = stat(**lease, *full);
  return st ? st->size : 0;
}

base::Result<std::string> SFTP::RealPath(const base::Context& ctx, const Endpoint& ep,
                                         const std::string& dir) {
  auto lease = dial(ctx, ep);
  if (!lease) return std::unexpected(lease.error());
  auto path = folderPath(ep, dir);
  if (!path) return std::unexpected(path.error());
  Conn& c = **lease;
  std::lock_guard lock(c.mu);
  if (c.closed()) return failStatus(c);
  char* real = sftp_canonicalize_path(c.sftp, path->c_str());
  if (real == nullptr)
    return std::unexpected(
        callerError(ctx, statusError(c)).wrapf("realpath {}", base::quote(*path)));
  std::string out = real;
  ssh_string_free_char(real);
  return out;
}

base::Result<std::optional<FileState>> SFTP::StatFile(const base::Context& ctx, const Endpoint& ep,
                                                      const std::string& path) {
  auto lease = dial(ctx, ep);
  if (!lease) return std::unexpected(lease.error());
  auto full = sftpJoin(ep.Path, path);
  if (!full) return std::unexpected(full.error());
  auto st = stat(**lease, *full);
  if (st) return FileState{.Size = st->size, .ModTime = st->mtime, .ModTimeUnit = kTimeUnit};
  if (st.error().is(base::ErrorKind::NotExist)) return std::nullopt;
  return std::unexpected(callerError(ctx, st.error()).wrapf("stat {}", base::quote(*full)));
}

}  // namespace varnel::protocol
