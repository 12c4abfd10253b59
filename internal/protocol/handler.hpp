#pragma once

// The connector contract every protocol implements (local, SFTP, SMB, S3, FTP, WebDAV), with
// the optional capabilities a handler may offer; the engine talks to remote servers only here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/io.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/timefmt.hpp"

namespace varnel::protocol {

// The connection parameters of one call, credentials already in plain form. Never log one.
struct Endpoint {
  std::string Protocol;
  std::string Path;
  std::string Host;
  int Port = 0;
  std::string User;
  std::string Pass;
  // Means one thing per protocol: SMB's domain or workgroup (WORKGROUP when empty), S3's
  // region (us-east-1 when empty), FTP's TLS mode ("explicit" or "implicit", else plain).
  // SFTP, WebDAV and the local handler ignore it.
  std::string Domain;
  std::string AuthMethod;
  std::string SSHKey;
  std::string SSHPassphrase;
  // Local only: where the connection's base led when it was saved, its links resolved. Path
  // must still lead there or below; empty when not known, and then Path is taken as it leads.
  std::string BaseRealPath;
};

// Refuses, before anything is sent, an endpoint whose user name, password or domain holds a
// CR, LF or NUL: a line-based peer would read what follows a line break as a command of its
// own, and a library taking C strings would send only the part before a NUL. The text names
// the field, never its value: "invalid password: holds a line break or NUL".
inline base::Status checkSentFields(const Endpoint& ep) {
  for (auto [name, text] : {std::pair{"user name", &ep.User}, std::pair{"password", &ep.Pass},
                            std::pair{"domain", &ep.Domain}}) {
    if (base::hasLineBreakOrNul(*text))
      return base::fail(std::string("invalid ") + name + ": holds a line break or NUL",
                        base::ErrorKind::Invalid);
  }
  return {};
}

struct FileInfo {
  std::string Path;
  std::int64_t Size = 0;
  base::SysTime ModTime{};
  bool IsDir = false;
  // How finely the protocol gave ModTime (a Unix LIST line minutes or days, SFTP seconds);
  // zero when not known.
  std::chrono::nanoseconds ModTimeUnit{};
};

// An entry a tree listing leaves out on purpose, with the reason the job records for it.
struct SkippedFile {
  std::string Path;
  std::int64_t Size = 0;
  std::string Reason;
};

// A tree listing. `complete` is false when anything below the base could not be read (an
// unreadable folder, a vanished base): a mirror clean-up must not trust such a listing.
// `skipped` entries are there but not copied; a mirror clean-up keeps their copies.
struct Listing {
  std::vector<FileInfo> files;
  bool complete = true;
  std::vector<SkippedFile> skipped{};
};

// No listing grows past this many entries, however fast its pages arrive: a peer handing out
// fresh pages or folders without end would otherwise fill the memory while the job waits.
inline constexpr std::size_t kMaxListingEntries = 2'000'000;

// The failure of a listing that passed kMaxListingEntries; `where` names the folder or base.
inline std::unexpected<base::Error> listingTooLarge(const std::string& where) {
  return base::fail(
      "listing larger than " + std::to_string(kMaxListingEntries) + " entries: " + where,
      base::ErrorKind::Invalid);
}

// The error text of a call on a session that ended under it (closed, stopped, cut by a
// cancel), as the error classification reads a dropped connection.
inline constexpr const char* kClosedConnectionText = "use of closed network connection";

using ReaderPtr = std::unique_ptr<base::ReadCloser>;

// One shared instance per protocol, called from many tasks at once.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual base::Status Close() = 0;
  virtual base::Status DeleteFile(const base::Context& ctx, const Endpoint& ep,
                                  const std::string& path) = 0;
  virtual base::Result<Listing> ListFiles(const base::Context& ctx, const Endpoint& ep) = 0;
  virtual base::Status MkdirAll(const base::Context& ctx, const Endpoint& ep,
                                const std::string& path) = 0;
  virtual std::string Name() const = 0;
  virtual base::Result<std::vector<FileInfo>> ReadDir(const base::Context& ctx, const Endpoint& ep,
                                                      const std::string& dir) = 0;
  virtual base::Result<ReaderPtr> ReadFile(const base::Context& ctx, const Endpoint& ep,
                                           const std::string& path) = 0;
  virtual base::Status TestConnection(const base::Context& ctx, const Endpoint& ep) = 0;
  virtual base::Status WriteFile(const base::Context& ctx, const Endpoint& ep,
                                 const std::string& path, base::Reader& src, std::int64_t size) = 0;
  // True when the server takes paths that differ only in case (base::foldCase) for one file,
  // as SMB shares do: a job must never write two of them.
  virtual bool NamesFoldCase() const { return false; }
};

// Optional capabilities, discovered with dynamic_cast.
class ResumableReader {
 public:
  virtual ~ResumableReader() = default;
  virtual base::Result<ReaderPtr> ReadFileAt(const base::Context& ctx, const Endpoint& ep,
                                             const std::string& path, std::int64_t offset) = 0;
};

// Both open the destination before they first read from src: once src was read, the file at
// the destination is this write's (truncated by WriteFile, or continued by WriteFileAt).
class ResumableWriter {
 public:
  virtual ~ResumableWriter() = default;
  virtual base::Status WriteFileAt(const base::Context& ctx, const Endpoint& ep,
                                   const std::string& path, base::Reader& src, std::int64_t offset,
                                   std::int64_t size) = 0;
};

// Takes the parts of a tree listing as PartLister hands them over.
using ListingSink = std::function<void(Listing&& part)>;

// A tree listing handed over in parts while it is read, so that the caller works on the first
// parts while the rest is still being listed.
class PartLister {
 public:
  virtual ~PartLister() = default;
  // ListFiles's entries: some given to sink in parts (by one task at a time, in no set order),
  // the rest in the listing returned, whose `complete` covers them all.
  virtual base::Result<Listing> ListFilesInParts(const base::Context& ctx, const Endpoint& ep,
                                                 const ListingSink& sink) = 0;
};

class FileSizer {
 public:
  virtual ~FileSizer() = default;
  // 0 and no error for a missing file.
  virtual base::Result<std::int64_t> FileSize(const base::Context& ctx, const Endpoint& ep,
                                              const std::string& path) = 0;
};

// Where a folder below the endpoint's base is, as the server itself names it: an absolute
// path with home-relative parts and the server's own links resolved. One exchange with the
// server; the folder must exist.
class PathResolver {
 public:
  virtual ~PathResolver() = default;
  virtual base::Result<std::string> RealPath(const base::Context& ctx, const Endpoint& ep,
                                             const std::string& dir) = 0;
};

// One file as it is now, for the checks that a source is still the file a job listed and read.
struct FileState {
  std::int64_t Size = 0;
  base::SysTime ModTime{};
  // The file itself where the protocol can tell (local files); none otherwise.
  std::optional<base::FileID> ID{};
  // As FileInfo's.
  std::chrono::nanoseconds ModTimeUnit{};
  // A local file's change time (moved on by every write and change of attributes, also one
  // that puts the modification time back); none elsewhere.
  std::optional<base::SysTime> ChangeTime{};
};

class FileStater {
 public:
  virtual ~FileStater() = default;
  // The file's size and time as its listing gives them (a link by its target's); none when
  // nothing is at the path.
  virtual base::Result<std::optional<FileState>> StatFile(const base::Context& ctx,
                                                          const Endpoint& ep,
                                                          const std::string& path) = 0;
};

// A modification time and how finely it was given; a zero unit is unknown, and then the
// largest unit the time is a whole multiple of stands in (a guess: 12:00:00 given in seconds
// looks like minutes, so the handlers say theirs).
struct StampedTime {
  base::SysTime at{};
  std::chrono::nanoseconds unit{};
};

// Whether a listed modification time and a later look at the file name the same moment. Both
// are compared at the coarser unit of the two (a listing may give minutes or days where a look
// at one file gives seconds); a zero time is unknown and matches any.
bool sameModTime(StampedTime listed, StampedTime now);

// Factories of the six handlers; each lives in the protocol's own source file.
std::shared_ptr<Handler> NewLocal();
std::shared_ptr<Handler> NewSFTP();
std::shared_ptr<Handler> NewSMB();
std::shared_ptr<Handler> NewS3();
std::shared_ptr<Handler> NewWebDAV();
std::shared_ptr<Handler> NewFTP();

}  // namespace varnel::protocol
