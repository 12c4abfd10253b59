#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/protocol/handler.hpp"

namespace varnel::protocol {

struct SMBOptions {
  std::chrono::milliseconds connectTimeout{10000};
  // Bounds each request on an open session.
  std::chrono::milliseconds ioTimeout{60000};
};

std::shared_ptr<Handler> NewSMB(SMBOptions opts);

struct SMBPath {
  std::string share;
  std::string sub;
};
// "\\transfers\in\" -> {"transfers", "in"}; "transfers" -> {"transfers", ""}.
SMBPath smbParsePath(std::string_view path);
// The sub-path, or "." when empty.
std::string smbRoot(const std::string& sub);
// sub-path and relative path joined with "/", either alone when the other is empty or ".".
std::string smbJoin(const std::string& sub, const std::string& rel);
// smbJoin after cleaning rel ("\" counts as "/" on SMB); refuses a path that leaves sub.
base::Result<std::string> smbResolve(const std::string& sub, const std::string& rel);
// "user@host:port/share" plus a digest of the credentials (password, domain), so a wrong
// password never reuses a session opened with the right one.
std::string smbConnKey(const Endpoint& ep);

namespace smb {
class Conn;
}

class SMB : public Handler,
            public ResumableReader,
            public ResumableWriter,
            public FileSizer,
            public FileStater {
 public:
  explicit SMB(SMBOptions opts);
  ~SMB() override;

  base::Status Close() override;
  base::Status DeleteFile(const base::Context& ctx, const Endpoint& ep,
                          const std::string& path) override;
  base::Result<Listing> ListFiles(const base::Context& ctx, const Endpoint& ep) override;
  base::Status MkdirAll(const base::Context& ctx, const Endpoint& ep,
                        const std::string& path) override;
  std::string Name() const override { return "smb"; }
  base::Result<std::vector<FileInfo>> ReadDir(const base::Context& ctx, const Endpoint& ep,
                                              const std::string& dir) override;
  base::Result<ReaderPtr> ReadFile(const base::Context& ctx, const Endpoint& ep,
                                   const std::string& path) override;
  base::Status TestConnection(const base::Context& ctx, const Endpoint& ep) override;
  base::Status WriteFile(const base::Context& ctx, const Endpoint& ep, const std::string& path,
                         base::Reader& src, std::int64_t size) override;
  bool NamesFoldCase() const override { return true; }
  base::Result<ReaderPtr> ReadFileAt(const base::Context& ctx, const Endpoint& ep,
                                     const std::string& path, std::int64_t offset) override;
  base::Status WriteFileAt(const base::Context& ctx, const Endpoint& ep, const std::string& path,
                           base::Reader& src, std::int64_t offset, std::int64_t size) override;
  base::Result<std::int64_t> FileSize(const base::Context& ctx, const Endpoint& ep,
                                      const std::string& path) override;
  base::Result<std::optional<FileState>> StatFile(const base::Context& ctx, const Endpoint& ep,
                                                  const std::string& path) override;

  // Sessions in the cache now, and sessions connected so far (for tests of the cache).
  std::size_t cachedSessions() const;
  std::uint64_t connects() const;

 private:
  // probe: a connection test, which dials a new session also right after a stall.
  base::Result<std::shared_ptr<smb::Conn>> connect(const base::Context& ctx, const Endpoint& ep,
                                                   bool probe = false);
  base::Status writeAt(const base::Context& ctx, const Endpoint& ep, const std::string& path,
                       base::Reader& src, std::int64_t offset, bool truncate);

  SMBOptions opts_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<smb::Conn>> conns_;
  std::uint64_t connects_ = 0;
};

}  // namespace varnel::protocol
