#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/io.hpp"
#include "internal/base/io_buffer.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/base/unique_fd.hpp"

// POSIX file plumbing of the local handler; errors read like "open /x: no such file or directory".
namespace varnel::protocol::localfs {

// The file the attributes are of: its device and inode.
inline base::FileID fileID(const struct stat& st) {
  return {st.st_dev, st.st_ino};
}

// An open file read as a stream; exposes its descriptor so writers can copy in the kernel.
class FdReader : public base::ReadCloser {
 public:
  FdReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  FdReader(const FdReader&) = delete;
  FdReader& operator=(const FdReader&) = delete;
  ~FdReader() override;
  base::Result<std::size_t> read(std::span<std::byte> buf) override;
  int fd() const override { return fd_; }
  std::optional<base::FileID> localFile() const override { return id_; }
  std::optional<base::SysTime> localChangeTime() const override { return changed_; }
  base::Status close() override;
  // The file's device, inode and change time, from the attributes read when it was opened.
  void setFile(const struct stat& st);

 private:
  base::Result<std::size_t> readInto(std::span<std::byte> buf);

  int fd_;
  std::string path_;
  std::optional<base::FileID> id_;
  std::optional<base::SysTime> changed_;
  std::optional<base::IoBuffer> stage_;  // where reads into an unaligned buffer land first
};

base::Result<int> openFile(const std::string& path, int flags, mode_t mode = 0);
// openFile for reading a regular file only: "open /x: not a regular file" for anything else.
// Opens without blocking, so a FIFO put where a file was listed can never hang the reader.
// st, when given, receives the open file's attributes.
base::Result<int> openRegular(const std::string& path, int flags, mode_t mode = 0,
                              struct stat* st = nullptr);
// Why a link in a source tree is no file of it: its target lies elsewhere, where a link put
// into a shared folder could lead a job to any file this process may read.
inline constexpr std::string_view kLinkOutsideReason = "link points outside the base";

// The path with every link resolved; none when it cannot be resolved (a broken link).
std::optional<std::string> realPath(const std::string& path);
// Whether the resolved path lies in the resolved folder, or is that folder.
bool liesInside(std::string_view path, std::string_view folder);

// A base folder as a call names it, and where it led when its connection was saved (its real
// path; empty when that is not known, and then the base is taken wherever it leads).
struct Base {
  std::string path;
  std::string saved;
};

// The base folder itself, reached through links if it must be; made when missing and make.
// The folder opened must still lie at or below the saved place, else "base folder changed: /x
// now leads to /y": whoever owns the folder above a base could have put a link in its place.
base::Result<base::UniqueFd> openBase(const Base& base, bool make);
// openRegular for reading a file of a tree below base: a file reached through a symbolic link
// opens only when the file itself lies inside base (and the saved place), else "open /x: link
// points outside the base". The file opened is the one checked, so a link swapped meanwhile
// cannot lead out.
base::Result<int> openRegularInside(const Base& base, const std::string& path, struct stat* st);
// Opens base/rel for writing anything but a FIFO (whose reader may never come) without
// following a symbolic link anywhere below base, which may itself be reached through links:
// a link there fails with "destination path holds a symbolic link: /x". With O_CREAT, the
// missing folders on the way (base included) are made (0755). st receives the attributes.
base::Result<int> openBelow(const Base& base, const std::string& rel, int flags, mode_t mode,
                            struct stat* st);
// Makes base/rel and its missing parents (0755), following no link below base; a folder that
// exists already is left as it is.
base::Status mkdirBelow(const Base& base, const std::string& rel);
// Removes the file or empty folder base/rel (not empty), following no link below base.
base::Status removeBelow(const Base& base, const std::string& rel);
// Closes fd, reporting the error a delayed write surfaces at close.
base::Status closeFile(int fd, const std::string& path);
base::Status seekTo(int fd, std::int64_t offset);
base::Status mkdirAll(const std::string& path, mode_t mode);
// Writes every byte of src to fd at its current position, in the kernel when src has an fd.
base::Status copyInto(const base::Context& ctx, int fd, const std::string& path, base::Reader& src);

base::SysTime modTime(const struct stat& st);
// The time of the last change to the file's bytes or attributes.
base::SysTime changeTime(const struct stat& st);

}  // namespace varnel::protocol::localfs
