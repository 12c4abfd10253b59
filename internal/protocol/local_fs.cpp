#include "internal/protocol/local_fs.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/slashpath.hpp"
#include "internal/base/unique_fd.hpp"

namespace varnel::protocol::localfs {

namespace {

// Large kernel chunks; cancellation is checked between them.
constexpr std::size_t kKernelChunk = 64u << 20;

// A large read buffer that starts off a cache line, which the reader fills through its own.
bool offCacheLine(std::span<std::byte> buf) {
  constexpr std::size_t kCacheLine = 64, kLeastStaged = 16 * 1024;
  return buf.size() >= kLeastStaged && reinterpret_cast<std::uintptr_t>(buf.data()) % kCacheLine;
}

base::Status writeAll(int fd, const std::string& path, std::span<const std::byte> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::errnoError(errno, "write " + path));
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

base::Status bufferCopy(const base::Context& ctx, int fd, const std::string& path,
                        base::Reader& src) {
  base::IoBuffer buf(base::kCopyBufferSize);
  for (;;) {
    VN_TRY(ctx.err());
    auto n = src.read(buf.span());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
    VN_TRY(writeAll(fd, path, std::span<const std::byte>(buf.data(), *n)));
  }
}

bool kernelCopyUnsupported(int err) {
  return err == EXDEV || err == ENOSYS || err == EINVAL || err == EOPNOTSUPP || err == EBADF;
}

// True when the whole source went through the kernel; false when the caller must finish the copy
// with plain reads (unsupported pair of files, or a source that reports no data this way).
base::Result<bool> kernelCopy(const base::Context& ctx, int fd, const std::string& path,
                              base::Reader& src) {
  std::uint64_t total = 0;
  for (;;) {
    VN_TRY(ctx.err());
    ssize_t n = ::copy_file_range(src.fd(), nullptr, fd, nullptr, kKernelChunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && kernelCopyUnsupported(errno)) return false;
    if (n < 0) return base::fail(base::errnoError(errno, "write " + path));
    if (n == 0) return total > 0;
    src.consumed(static_cast<std::uint64_t>(n));
    total += static_cast<std::uint64_t>(n);
  }
}

}  // namespace

FdReader::~FdReader() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::size_t> FdReader::read(std::span<std::byte> buf) {
  if (fd_ < 0)
    return base::fail("read " + path_ + ": file already closed", base::ErrorKind::Closed);
  if (!offCacheLine(buf)) return readInto(buf);
  // The kernel fills memory off a cache line several times slower than it fills an aligned
  // buffer and user space copies from it (a library's 256 KiB upload buffer: 0.72 s against
  // 0.17 s per GiB).
  const std::size_t want = std::min(buf.size(), base::kCopyBufferSize);
  if (!stage_ || stage_->size() < want) stage_.emplace(want);
  auto n = readInto(stage_->span().first(want));
  if (n) std::memcpy(buf.data(), stage_->data(), *n);
  return n;
}

base::Result<std::size_t> FdReader::readInto(std::span<std::byte> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return base::fail(base::errnoError(errno, "read " + path_));
  }
}

void FdReader::setFile(const struct stat& st) {
  id_ = fileID(st);
  changed_ = changeTime(st);
}

base::Status FdReader::close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  return closeFile(fd, path_);
}

base::Result<int> openFile(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EINTR) return base::fail(base::errnoError(errno, "open " + path));
  }
}

namespace {

// Keeps an opened file only when its type passes keep, then makes its descriptor blocking
// again; closes it on every failure.
base::Result<int> keepOpened(int fd, const std::string& path, bool (*keep)(mode_t),
                             struct stat* out) {
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) err = errno;
  if (err == 0 && !keep(st.st_mode)) {
    ::close(fd);
    return base::fail("open " + path + ": not a regular file");
  }
  if (err == 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) err = errno;
  if (err != 0) {
    ::close(fd);
    return base::fail(base::errnoError(err, "open " + path));
  }
  if (out != nullptr) *out = st;
  return fd;
}

// Opens without blocking, so a FIFO's open never waits for a peer.
base::Result<int> openChecked(const std::string& path, int flags, mode_t mode, bool (*keep)(mode_t),
                              struct stat* out) {
  auto fd = openFile(path, flags | O_NONBLOCK, mode);
  if (!fd) return fd;
  return keepOpened(*fd, path, keep, out);
}

bool notFifo(mode_t m) {
  return !S_ISFIFO(m);
}

bool isRegular(mode_t m) {
  return S_ISREG(m);
}

std::string below(const std::string& dir, std::string_view name) {
  return dir.ends_with('/') ? dir + std::string(name) : dir + "/" + std::string(name);
}

base::Error linkError(const std::string& path) {
  return base::Error("destination path holds a symbolic link: " + path);
}

bool isLinkAt(int dirFd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The whole path in one call, the kernel refusing every symbolic link on the way (the last
// name included); -1 with errno on any failure, also where the call is missing.
int openNoLinks(int dirFd, const std::string& path, int flags, mode_t mode, std::uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS | resolve;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dirFd, path.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

// Where an open descriptor's file is now; none when the kernel cannot say.
std::optional<std::string> openedPath(int fd) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// Whether a path lies at or below the place the base was saved as (any does when none was).
// A path with no link on its way that passes is there; one that fails (a base saved as a
// link, or a link that became a folder) is only reached through openBase.
bool reachedAsSaved(const Base& base, std::string_view path) {
  return base.saved.empty() || liesInside(path, base.saved);
}

// One folder below dirFd, never through a link; made when missing and make.
base::Result<base::UniqueFd> openStep(int dirFd, const std::string& name, const std::string& path,
                                      bool make) {
  const char* step = make ? "mkdir " : "open ";
  for (bool made = false;;) {
    int fd = ::openat(dirFd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return base::UniqueFd(fd);
    int err = errno;
    if (err == EINTR) continue;
    if (isLinkAt(dirFd, name)) return std::unexpected(linkError(path));
    if (err != ENOENT || !make || made) return base::fail(base::errnoError(err, step + path));
    // A folder made by a racing writer meanwhile is as good as ours.
    if (::mkdirat(dirFd, name.c_str(), 0755) != 0 && errno != EEXIST)
      return base::fail(base::errnoError(errno, step + path));
    made = true;
  }
}

// The folder base/dir ("." for base itself) opened one name at a time: slower than one call,
// but it names the link it meets and makes what is missing.
base::Result<base::UniqueFd> openFolders(int baseFd, const std::string& base, std::string_view dir,
                                         bool make) {
  base::UniqueFd held;
  int at = baseFd;
  std::string path = base;
  while (!dir.empty() && dir != ".") {
    auto slash = dir.find('/');
    std::string name(dir.substr(0, slash));
    dir = slash == std::string_view::npos ? std::string_view() : dir.substr(slash + 1);
    path = below(path, name);
    auto next = openStep(at, name, path, make);
    if (!next) return std::unexpected(next.error());
    held = std::move(*next);
    at = held.get();
  }
  if (held.get() < 0) held = base::UniqueFd(::fcntl(baseFd, F_DUPFD_CLOEXEC, 0));
  if (held.get() < 0) return base::fail(base::errnoError(errno, "open " + base));
  return held;
}

}  // namespace

base::Result<base::UniqueFd> openBase(const Base& base, bool make) {
  base::UniqueFd fd;
  for (bool made = false; fd.get() < 0;) {
    fd = base::UniqueFd(::open(base.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0 || errno == EINTR) continue;
    if (errno != ENOENT || !make || made)
      return base::fail(base::errnoError(errno, "open " + base.path));
    VN_TRY(mkdirAll(base.path, 0755));
    made = true;
  }
  if (base.saved.empty()) return fd;
  auto now = openedPath(fd.get());
  if (!now) return base::fail(base::errnoError(errno, "open " + base.path));
  if (!liesInside(*now, base.saved))
    return base::fail(fmt::format("base folder changed: {} now leads to {}", base.path, *now));
  return fd;
}

base::Result<int> openRegular(const std::string& path, int flags, mode_t mode, struct stat* st) {
  return openChecked(path, flags, mode, isRegular, st);
}

std::optional<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

bool liesInside(std::string_view path, std::string_view folder) {
  if (!path.starts_with(folder)) return false;
  return path.size() == folder.size() || folder.ends_with('/') || path[folder.size()] == '/';
}

base::Result<int> openRegularInside(const Base& base, const std::string& path, struct stat* st) {
  // Most trees hold no link: then one call opens the file, and nothing leads out.
  if (reachedAsSaved(base, path))
    if (int fd = openNoLinks(AT_FDCWD, path, O_RDONLY | O_NONBLOCK, 0, 0); fd >= 0)
      return keepOpened(fd, path, isRegular, st);
  // A base moved elsewhere is named as such; the file opened is still checked below.
  if (!base.saved.empty()) VN_TRY(openBase(base, false));
  VN_ASSIGN(fd, openRegular(path, O_RDONLY, 0, st));
  auto opened = openedPath(fd);
  auto folder = realPath(base.path);
  if (opened && folder && liesInside(*opened, *folder) && reachedAsSaved(base, *opened)) return fd;
  ::close(fd);
  return base::fail(fmt::format("open {}: {}", path, kLinkOutsideReason));
}

base::Result<int> openBelow(const Base& base, const std::string& rel, int flags, mode_t mode,
                            struct stat* st) {
  const std::string abs = below(base.path, rel);
  flags |= O_NONBLOCK;
  // Most bases hold no link either: then one call opens the file.
  if (reachedAsSaved(base, abs))
    if (int fd = openNoLinks(AT_FDCWD, abs, flags, mode, 0); fd >= 0)
      return keepOpened(fd, abs, notFifo, st);
  const bool make = (flags & O_CREAT) != 0;
  auto baseFd = openBase(base, make);
  if (!baseFd) return std::unexpected(baseFd.error());
  if (int fd = openNoLinks(baseFd->get(), rel, flags, mode, RESOLVE_BENEATH); fd >= 0)
    return keepOpened(fd, abs, notFifo, st);
  auto folder = openFolders(baseFd->get(), base.path, base::dirName(rel), make);
  if (!folder) return std::unexpected(folder.error());
  const std::string name = base::baseName(rel);
  for (;;) {
    int fd = ::openat(folder->get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return keepOpened(fd, abs, notFifo, st);
    int err = errno;
    if (err == EINTR) continue;
    if (isLinkAt(folder->get(), name)) return std::unexpected(linkError(abs));
    return base::fail(base::errnoError(err, "open " + abs));
  }
}

base::Status mkdirBelow(const Base& base, const std::string& rel) {
  if (rel.empty()) {
    VN_TRY(openBase(base, true));
    return {};
  }
  // A folder that exists, by whatever route, needs nothing made: nothing is changed, and the
  // write that follows refuses a link on its way. Only what is made is made without links.
  struct stat st {};
  if (::stat(below(base.path, rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  auto baseFd = openBase(base, true);
  if (!baseFd) return std::unexpected(baseFd.error());
  auto folder = openFolders(baseFd->get(), base.path, rel, true);
  if (!folder) return std::unexpected(folder.error());
  return {};
}

namespace {

// The folder that holds base/rel, opened without following a link below base.
base::Result<base::UniqueFd> openHolder(const Base& base, const std::string& rel) {
  const std::string dir = base::dirName(rel);
  const std::string abs = dir == "." ? base.path : below(base.path, dir);
  if (reachedAsSaved(base, abs))
    if (int fd = openNoLinks(AT_FDCWD, abs, O_PATH | O_DIRECTORY, 0, 0); fd >= 0)
      return base::UniqueFd(fd);
  VN_ASSIGN(baseFd, openBase(base, false));
  return openFolders(baseFd.get(), base.path, dir, false);
}

// Removes the file or empty folder name of dirFd; abs names it in the error.
base::Status removeAt(int dirFd, const std::string& name, const std::string& abs) {
  if (::unlinkat(dirFd, name.c_str(), 0) == 0) return {};
  int err = errno;
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0) return {};
  // The unlink's answer describes a file; the rmdir's one describes a directory.
  if (errno != ENOTDIR) err = errno;
  return base::fail(base::errnoError(err, "remove " + abs));
}

}  // namespace

base::Status removeBelow(const Base& base, const std::string& rel) {
  if (rel.empty()) {
    VN_TRY(openBase(base, false));
    return removeAt(AT_FDCWD, base.path, base.path);
  }
  VN_ASSIGN(holder, openHolder(base, rel));
  return removeAt(holder.get(), base::baseName(rel), below(base.path, rel));
}

base::Status closeFile(int fd, const std::string& path) {
  // The descriptor is gone even when close fails (EINTR included): never retry.
  if (::close(fd) != 0) return base::fail(base::errnoError(errno, "close " + path));
  return {};
}

base::Status seekTo(int fd, std::int64_t offset) {
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
    return base::fail(base::errnoError(errno));
  return {};
}

base::Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::fail(base::errnoError(ENOTDIR, "mkdir " + path));
  }
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) VN_TRY(mkdirAll(path.substr(0, slash), mode));
  if (::mkdir(path.c_str(), mode) == 0) return {};
  int err = errno;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return base::fail(base::errnoError(err, "mkdir " + path));
}

base::Status copyInto(const base::Context& ctx, int fd, const std::string& path,
                      base::Reader& src) {
  if (src.fd() >= 0) {
    auto done = kernelCopy(ctx, fd, path, src);
    if (!done) return std::unexpected(done.error());
    if (*done) return {};
  }
  return bufferCopy(ctx, fd, path, src);
}

base::SysTime modTime(const struct stat& st) {
  return base::clockTime(std::chrono::seconds(st.st_mtim.tv_sec),
                         std::chrono::nanoseconds(st.st_mtim.tv_nsec))
      .value_or(base::SysTime{});
}

base::SysTime changeTime(const struct stat& st) {
  return base::clockTime(std::chrono::seconds(st.st_ctim.tv_sec),
                         std::chrono::nanoseconds(st.st_ctim.tv_nsec))
      .value_or(base::SysTime{});
}

}  // namespace varnel::protocol::localfs
