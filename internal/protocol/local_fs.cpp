#include "internal/protocol/local_fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

namespace varnel::protocol::localfs {

namespace {

// Large kernel chunks; cancellation is checked between them.
constexpr std::size_t kKernelChunk = 64u << 20;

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
  std::vector<std::byte> buf(base::kCopyBufferSize);
  for (;;) {
    VN_TRY(ctx.err());
    auto n = src.read(buf);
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
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return base::fail(base::errnoError(errno, "read " + path_));
  }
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

// Opens without blocking, so a FIFO's open never waits for a peer; keeps the file only when
// its type passes `keep`, then makes its descriptor blocking again.
base::Result<int> openChecked(const std::string& path, int flags, mode_t mode,
                              bool (*keep)(mode_t)) {
  auto fd = openFile(path, flags | O_NONBLOCK, mode);
  if (!fd) return fd;
  struct stat st {};
  int err = 0;
  if (::fstat(*fd, &st) != 0) err = errno;
  if (err == 0 && !keep(st.st_mode)) {
    ::close(*fd);
    return base::fail("open " + path + ": not a regular file");
  }
  if (err == 0 && ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) & ~O_NONBLOCK) != 0) err = errno;
  if (err != 0) {
    ::close(*fd);
    return base::fail(base::errnoError(err, "open " + path));
  }
  return fd;
}

}  // namespace

base::Result<int> openRegular(const std::string& path, int flags, mode_t mode) {
  return openChecked(path, flags, mode, [](mode_t m) { return S_ISREG(m); });
}

base::Result<int> openWritable(const std::string& path, int flags, mode_t mode) {
  return openChecked(path, flags, mode, [](mode_t m) { return !S_ISFIFO(m); });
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

}  // namespace varnel::protocol::localfs
