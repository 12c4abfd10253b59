#include "internal/protocol/local.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <iterator>
#include <mutex>
#include <thread>

#include "internal/base/slashpath.hpp"
#include "internal/base/strings.hpp"
#include "internal/protocol/local_fs.hpp"
#include "internal/protocol/relpath.hpp"

namespace varnel::protocol {

namespace fs = localfs;

namespace {

base::Result<std::string> absolutePath(std::string_view path) {
  if (path.starts_with('/')) return base::cleanPath(path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return base::fail(base::errnoError(errno, "getwd"));
  if (path.empty()) return base::cleanPath(cwd);
  return base::cleanPath(std::string(cwd) + "/" + std::string(path));
}

std::string childPath(const std::string& dir, const std::string& name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

base::Result<std::string> resolve(const Endpoint& ep, std::string_view rel) {
  auto abs = safePath(ep.Path, rel);
  if (!abs) return std::unexpected(abs.error().wrap("invalid path"));
  return abs;
}

// Names in an open directory, sorted, without "." and ".."; false when it could not be read
// whole.
std::vector<std::string> readNames(DIR* d, bool* complete) {
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0 && complete != nullptr) *complete = false;
      break;
    }
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<std::vector<std::string>> readNames(const std::string& dir, bool* complete) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::fail(base::errnoError(errno, "open " + dir));
  auto names = readNames(d, complete);
  ::closedir(d);
  return names;
}

constexpr std::string_view kNotRegular = "not a regular file";

// stat's times are in nanoseconds.
constexpr std::chrono::nanoseconds kTimeUnit{1};

FileInfo infoOf(std::string path, const struct stat& st) {
  return FileInfo{std::move(path), static_cast<std::int64_t>(st.st_size), fs::modTime(st),
                  S_ISDIR(st.st_mode), kTimeUnit};
}

// What a tree listing needs of one directory entry. A regular file, or a link to one inside
// the base, is listed with the file's own size and time; a link that leads out of the base is
// left out, as is anything else that is no folder (FIFO, socket, device, a link to a folder or
// to nothing): no file to copy, and reading a FIFO or a device could block or never end.
struct Entry {
  enum class Kind { Unreadable, Folder, File, NotRegular, LinkOutside } kind = Kind::Unreadable;
  std::int64_t size = 0;
  base::SysTime modTime{};
};

std::string childRel(const std::string& rel, const std::string& name) {
  return rel.empty() ? name : rel + "/" + name;
}

// Where a listing in parts goes: once the tree has given a part's worth of entries, each walk
// task hands over what its own listing holds whenever that is a part's worth, and what each
// folder leaves. A tree too small for a part stays whole, in its order. Without a sink
// everything stays in the listings.
class PartOut {
 public:
  explicit PartOut(const ListingSink* sink) : sink_(sink) {}
  // After each directory.
  void offer(Listing& from) {
    if (size(from) >= kPartEntries) handOver(from);
  }
  // After a folder of the first wide level.
  void folderDone(Listing& from) {
    const std::size_t seen = seen_.fetch_add(size(from)) + size(from);
    if (inParts_ || seen >= kPartEntries) handOver(from);
  }

 private:
  // Small enough that the caller starts early, large enough that handing over costs nothing.
  static constexpr std::size_t kPartEntries = 512;
  static std::size_t size(const Listing& l) { return l.files.size() + l.skipped.size(); }
  void handOver(Listing& from) {
    if (sink_ == nullptr || size(from) == 0) return;
    Listing part{std::move(from.files), true, std::move(from.skipped)};
    from.files.clear();
    from.skipped.clear();
    std::lock_guard lock(mu_);
    inParts_ = true;
    (*sink_)(std::move(part));
  }

  const ListingSink* sink_;
  std::mutex mu_;
  std::atomic<std::size_t> seen_ = 0;  // what the folders done so far held
  std::atomic<bool> inParts_ = false;
};

// A walk's folder: its path, its path below the base ("" for the base), the base with its
// links resolved, which every link met must stay inside, where its parts go and the bounds of
// the whole walk.
struct Folder {
  std::string abs;
  std::string rel;
  const std::string& realBase;
  PartOut& parts;
  WalkBounds& bounds;
  Folder below(const std::string& name) const {
    return {childPath(abs, name), childRel(rel, name), realBase, parts, bounds};
  }
};

// Whether the link at path leads out of the base; a link to nothing leads nowhere.
bool leadsOut(const std::string& path, const std::string& realBase) {
  auto target = fs::realPath(path);
  return target && !fs::liesInside(*target, realBase);
}

// Looked up beside the open directory, so each costs one path step instead of the whole path.
Entry entryAt(int dirFd, const Folder& dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  if (S_ISDIR(st.st_mode)) return {Entry::Kind::Folder};
  struct stat target = st;
  if (S_ISLNK(st.st_mode)) {
    if (leadsOut(childPath(dir.abs, name), dir.realBase)) return {Entry::Kind::LinkOutside};
    if (::fstatat(dirFd, name.c_str(), &target, 0) != 0) target = st;
  }
  if (!S_ISREG(target.st_mode)) return {Entry::Kind::NotRegular};
  return {Entry::Kind::File, static_cast<std::int64_t>(target.st_size), fs::modTime(target)};
}

// The sorted names of a directory with their entries; empty, and said so in the listing, when
// it cannot be opened; a failure once the walk holds more entries than any listing may. The
// directory is closed before its folders are walked, so a deep tree holds no descriptor per level.
base::Result<std::vector<std::pair<std::string, Entry>>> readEntries(const Folder& dir,
                                                                     Listing& out) {
  DIR* d = ::opendir(dir.abs.c_str());
  if (d == nullptr) {
    skipUnreadableFolder(out, dir.rel, base::errnoError(errno, "open " + dir.abs));
    return {};
  }
  auto names = readNames(d, &out.complete);
  if (auto st = dir.bounds.countEntries(names.size(), dir.abs); !st) {
    ::closedir(d);
    return std::unexpected(st.error());
  }
  std::vector<std::pair<std::string, Entry>> entries;
  entries.reserve(names.size());
  for (auto& name : names) {
    Entry e = entryAt(::dirfd(d), dir, name);
    entries.emplace_back(std::move(name), e);
  }
  ::closedir(d);
  return entries;
}

// Adds one entry that is no folder to the listing.
void listEntry(const Entry& e, std::string child, Listing& out) {
  switch (e.kind) {
    case Entry::Kind::Unreadable:
      out.complete = false;
      return;
    case Entry::Kind::File:
      out.files.push_back(FileInfo{std::move(child), e.size, e.modTime, false, kTimeUnit});
      return;
    case Entry::Kind::NotRegular:
      out.skipped.push_back(SkippedFile{std::move(child), 0, std::string(kNotRegular)});
      return;
    case Entry::Kind::LinkOutside:
      out.skipped.push_back(SkippedFile{std::move(child), 0, std::string(fs::kLinkOutsideReason)});
      return;
    case Entry::Kind::Folder:
      return;
  }
}

// Depth first, names sorted, links not followed into folders; what cannot be read marks the
// listing incomplete instead of failing it.
base::Status walk(const base::Context& ctx, const Folder& dir, Listing& out) {
  VN_TRY(ctx.err());
  VN_TRY(WalkBounds::checkDepth(dir.rel));
  VN_ASSIGN(entries, readEntries(dir, out));
  for (auto& [name, e] : entries) {
    if (e.kind == Entry::Kind::Folder)
      VN_TRY(walk(ctx, dir.below(name), out));
    else
      listEntry(e, childRel(dir.rel, name), out);
  }
  dir.parts.offer(out);
  return {};
}

void append(Listing& out, Listing&& part) {
  out.complete = out.complete && part.complete;
  std::move(part.files.begin(), part.files.end(), std::back_inserter(out.files));
  std::move(part.skipped.begin(), part.skipped.end(), std::back_inserter(out.skipped));
}

// Tasks that walk the folders of one directory side by side; a tree of many small files spends
// its listing waiting on one stat after another.
constexpr std::size_t kWalkTasks = 4;

// The same listing as walk: the first directory with several folders has them walked on
// kWalkTasks tasks, each into a listing of its own, joined afterwards in name order. A lone
// folder is looked into for a wider level below.
base::Status walkWide(const base::Context& ctx, const Folder& dir, Listing& out) {
  VN_TRY(ctx.err());
  VN_TRY(WalkBounds::checkDepth(dir.rel));
  VN_ASSIGN(entries, readEntries(dir, out));
  std::vector<std::size_t> folders;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].second.kind == Entry::Kind::Folder) folders.push_back(i);

  std::vector<Listing> parts(folders.size());
  std::vector<base::Status> results(folders.size());
  std::atomic<std::size_t> next{0};
  auto walkFolder = folders.size() == 1 ? walkWide : walk;
  auto work = [&] {
    for (std::size_t k; (k = next.fetch_add(1)) < folders.size();) {
      results[k] = walkFolder(ctx, dir.below(entries[folders[k]].first), parts[k]);
      dir.parts.folderDone(parts[k]);
    }
  };
  {
    std::vector<std::jthread> tasks;
    for (std::size_t t = 1; t < std::min(kWalkTasks, folders.size()); ++t)
      tasks.emplace_back(work);
    work();
  }
  std::size_t k = 0;
  for (auto& [name, e] : entries) {
    if (e.kind != Entry::Kind::Folder) {
      listEntry(e, childRel(dir.rel, name), out);
      continue;
    }
    VN_TRY(std::move(results[k]));
    append(out, std::move(parts[k++]));
  }
  return {};
}

// A path below the endpoint's base: the absolute base, the cleaned rest ("" for the base) and
// the whole path.
struct Below {
  fs::Base base;
  std::string rel;
  std::string abs;
};

// The endpoint's base, made absolute, with the place it was saved as.
base::Result<fs::Base> baseOf(const Endpoint& ep) {
  auto base = absolutePath(ep.Path);
  if (!base) return std::unexpected(base.error().wrap("invalid path"));
  return fs::Base{std::move(*base), ep.BaseRealPath};
}

base::Result<Below> resolveBelow(const Endpoint& ep, std::string_view rel) {
  auto abs = resolve(ep, rel);
  if (!abs) return std::unexpected(abs.error());
  VN_ASSIGN(base, baseOf(ep));
  std::size_t skip = base.path.ends_with('/') ? base.path.size() : base.path.size() + 1;
  std::string below = *abs == base.path ? "" : abs->substr(skip);
  return Below{std::move(base), std::move(below), std::move(*abs)};
}

// Fails when the base no longer leads to the place it was saved as; nothing to check when
// that place is not known.
base::Status checkBase(const Endpoint& ep) {
  if (ep.BaseRealPath.empty()) return {};
  VN_ASSIGN(base, baseOf(ep));
  VN_TRY(fs::openBase(base, false));
  return {};
}

// Opens a destination file without following a link below the base, making its missing
// parents (0755). A destination that is the very file src reads is refused before anything
// is cut: writing it would destroy the bytes being read. truncate empties it once it passed.
base::Result<int> openDestination(const Below& at, int flags, mode_t mode, const base::Reader& src,
                                  bool truncate) {
  struct stat st {};
  auto fd = fs::openBelow(at.base, at.rel, flags, mode, &st);
  if (!fd) return fd;
  if (src.localFile() == fs::fileID(st)) {
    ::close(*fd);
    return base::fail("source and destination are the same file");
  }
  if (truncate && st.st_size > 0 && ::ftruncate(*fd, 0) != 0) {
    int err = errno;
    ::close(*fd);
    return base::fail(base::errnoError(err, "truncate " + at.abs));
  }
  return fd;
}

// The open file is the stream; it knows which file it is, so no write can cut it. A file
// reached through a link opens only when it lies inside the endpoint's base.
base::Result<ReaderPtr> openReader(const Endpoint& ep, const std::string& abs) {
  VN_ASSIGN(folder, baseOf(ep));
  struct stat st {};
  auto fd = fs::openRegularInside(folder, abs, &st);
  if (!fd) return std::unexpected(fd.error());
  auto reader = std::make_unique<fs::FdReader>(*fd, abs);
  reader->setFile(st);
  return reader;
}

base::Status finishWrite(int fd, const std::string& path, base::Status copied) {
  if (!copied) {
    (void)fs::closeFile(fd, path);
    return copied;
  }
  return fs::closeFile(fd, path);
}

}  // namespace

base::Result<std::string> safePath(std::string_view base, std::string_view rel) {
  auto abs = absolutePath(base);
  if (!abs) return std::unexpected(abs.error().wrap("resolving base path"));
  if (rel.empty() || rel == ".") return abs;
  std::string cleaned = base::cleanPath(rel);
  if (cleaned.starts_with('/')) return base::fail("absolute paths not allowed");
  std::string joined = base::cleanPath(*abs + "/" + cleaned);
  std::string prefix = abs->ends_with('/') ? *abs : *abs + "/";
  if (joined == *abs || joined.starts_with(prefix)) return joined;
  return base::fail("path escapes base directory");
}

namespace {

// The tree below the base, depth first with names sorted; with a sink, handed over in parts
// while it is walked, and the listing returned holds the rest.
base::Result<Listing> listTree(const base::Context& ctx, const Endpoint& ep,
                               const ListingSink* sink) {
  Listing out;
  auto abs = absolutePath(ep.Path);
  struct stat st {};
  if (!abs || ::stat(abs->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    out.complete = false;
    return out;
  }
  VN_TRY(checkBase(ep));
  const std::string realBase = fs::realPath(*abs).value_or(*abs);
  PartOut parts(sink);
  WalkBounds bounds;
  VN_TRY(walkWide(ctx, Folder{*abs, "", realBase, parts, bounds}, out));
  return out;
}

}  // namespace

base::Status Local::TestConnection(const base::Context&, const Endpoint& ep) {
  struct stat st {};
  if (::stat(ep.Path.c_str(), &st) != 0)
    return base::fail(
        base::errnoError(errno, "stat " + ep.Path).wrap("path " + base::quote(ep.Path)));
  if (!S_ISDIR(st.st_mode)) return base::failf("{} is not a directory", base::quote(ep.Path));
  return checkBase(ep);
}

base::Result<Listing> Local::ListFiles(const base::Context& ctx, const Endpoint& ep) {
  return listTree(ctx, ep, nullptr);
}

base::Result<Listing> Local::ListFilesInParts(const base::Context& ctx, const Endpoint& ep,
                                              const ListingSink& sink) {
  return listTree(ctx, ep, &sink);
}

base::Result<std::vector<FileInfo>> Local::ReadDir(const base::Context&, const Endpoint& ep,
                                                   const std::string& dir) {
  auto abs = resolve(ep, dir);
  if (!abs) return std::unexpected(abs.error());
  VN_TRY(checkBase(ep));
  auto names = readNames(*abs, nullptr);
  if (!names) return std::unexpected(names.error());
  std::vector<FileInfo> out;
  out.reserve(names->size());
  for (auto& name : *names) {
    struct stat st {};
    if (::lstat(childPath(*abs, name).c_str(), &st) != 0) continue;
    out.push_back(infoOf(std::move(name), st));
  }
  return out;
}

base::Result<ReaderPtr> Local::ReadFile(const base::Context&, const Endpoint& ep,
                                        const std::string& path) {
  auto abs = resolve(ep, path);
  if (!abs) return std::unexpected(abs.error());
  return openReader(ep, *abs);
}

base::Status Local::WriteFile(const base::Context& ctx, const Endpoint& ep, const std::string& path,
                              base::Reader& src, std::int64_t) {
  auto at = resolveBelow(ep, path);
  if (!at) return std::unexpected(at.error());
  auto fd = openDestination(*at, O_RDWR | O_CREAT, 0666, src, true);
  if (!fd) return std::unexpected(fd.error());
  return finishWrite(*fd, at->abs, fs::copyInto(ctx, *fd, at->abs, src));
}

base::Status Local::MkdirAll(const base::Context&, const Endpoint& ep, const std::string& path) {
  auto at = resolveBelow(ep, path);
  if (!at) return std::unexpected(at.error());
  return fs::mkdirBelow(at->base, at->rel);
}

base::Status Local::DeleteFile(const base::Context&, const Endpoint& ep, const std::string& path) {
  auto at = resolveBelow(ep, path);
  if (!at) return std::unexpected(at.error());
  return fs::removeBelow(at->base, at->rel);
}

base::Result<ReaderPtr> Local::ReadFileAt(const base::Context&, const Endpoint& ep,
                                          const std::string& path, std::int64_t offset) {
  auto abs = resolve(ep, path);
  if (!abs) return std::unexpected(abs.error());
  auto reader = openReader(ep, *abs);
  if (!reader) return reader;
  if (auto sought = fs::seekTo((*reader)->fd(), offset); !sought)
    return std::unexpected(sought.error().wrapf("seek {} to {}", path, offset));
  return reader;
}

base::Status Local::WriteFileAt(const base::Context& ctx, const Endpoint& ep,
                                const std::string& path, base::Reader& src, std::int64_t offset,
                                std::int64_t) {
  auto at = resolveBelow(ep, path);
  if (!at) return std::unexpected(at.error());
  auto fd = openDestination(*at, O_WRONLY | O_CREAT, 0644, src, false);
  if (!fd) return std::unexpected(fd.error());
  if (auto sought = fs::seekTo(*fd, offset); !sought) {
    (void)fs::closeFile(*fd, at->abs);
    return std::unexpected(sought.error().wrapf("seek to {}", offset));
  }
  return finishWrite(*fd, at->abs, fs::copyInto(ctx, *fd, at->abs, src));
}

base::Result<std::int64_t> Local::FileSize(const base::Context&, const Endpoint& ep,
                                           const std::string& path) {
  auto abs = resolve(ep, path);
  if (!abs) return std::unexpected(abs.error());
  struct stat st {};
  // Only a regular file holds copied bytes: a folder's size is no place to resume from.
  if (::stat(abs->c_str(), &st) == 0)
    return S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : 0;
  if (errno == ENOENT) return 0;
  return base::fail(base::errnoError(errno, "stat " + *abs));
}

std::string savedBaseRealPath(const std::string& protocol, const std::string& basePath) {
  if (protocol != "local") return {};
  return fs::realPath(basePath).value_or("");
}

std::string savedPlaceAt(const std::string& basePath, const std::string& savedRealPath,
                         const std::string& path) {
  if (savedRealPath.empty()) return {};
  auto base = absolutePath(basePath);
  auto at = absolutePath(path);
  if (!base || !at || !fs::liesInside(*at, *base)) return {};
  return savedRealPath;
}

std::shared_ptr<Handler> NewLocal() {
  return std::make_shared<Local>();
}

base::Result<std::optional<FileState>> Local::StatFile(const base::Context&, const Endpoint& ep,
                                                       const std::string& path) {
  auto abs = resolve(ep, path);
  if (!abs) return std::unexpected(abs.error());
  struct stat st {};
  if (::stat(abs->c_str(), &st) == 0)
    return FileState{static_cast<std::int64_t>(st.st_size), fs::modTime(st), fs::fileID(st),
                     kTimeUnit, fs::changeTime(st)};
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  return base::fail(base::errnoError(errno, "stat " + *abs));
}

}  // namespace varnel::protocol
