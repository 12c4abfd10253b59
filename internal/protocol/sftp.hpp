#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/protocol/handler.hpp"

namespace varnel::protocol {

struct SFTPOptions {
  // Host keys seen the first time are recorded here; a later different key fails the dial.
  // To accept a legitimate key change, remove the host's line from this file.
  std::string knownHostsFile;
  // Bounds a whole dial (connect, key exchange, login, subsystem), within the caller's context.
  std::chrono::milliseconds connectTimeout{10000};
  // A call on an open session that gets no answer for this long fails with "i/o timeout", so a
  // server that stops answering cannot hang a worker.
  std::chrono::milliseconds ioTimeout{60000};
  // Sessions kept per key: parallel workers get their own connection up to this count, or
  // fewer when the server refuses the account more.
  int maxSessionsPerKey = 4;
};

// <data folder>/known_hosts
std::string DefaultKnownHostsFile();
std::shared_ptr<Handler> NewSFTP(SFTPOptions opts);

// "user@host:port" plus a digest of the credentials, so a wrong password never reuses a
// session opened with the right one.
std::string sftpConnKey(const Endpoint& ep);
// "host:port", "[v6::literal]:port"; port 22 when 0.
std::string sftpAddress(const Endpoint& ep);
// The relative path below base, cleaned; "path escapes base directory" when it would leave it.
base::Result<std::string> sftpJoin(const std::string& base, const std::string& rel);

namespace sftp {
class Conn;
class Lease;
}  // namespace sftp

class SFTP : public Handler,
             public ResumableReader,
             public ResumableWriter,
             public FileSizer,
             public PathResolver,
             public FileStater {
 public:
  explicit SFTP(SFTPOptions opts);
  ~SFTP() override;

  base::Status Close() override;
  base::Status DeleteFile(const base::Context& ctx, const Endpoint& ep,
                          const std::string& path) override;
  base::Result<Listing> ListFiles(const base::Context& ctx, const Endpoint& ep) override;
  base::Status MkdirAll(const base::Context& ctx, const Endpoint& ep,
                        const std::string& path) override;
  std::string Name() const override { return "sftp"; }
  base::Result<std::vector<FileInfo>> ReadDir(const base::Context& ctx, const Endpoint& ep,
                                              const std::string& dir) override;
  base::Result<ReaderPtr> ReadFile(const base::Context& ctx, const Endpoint& ep,
                                   const std::string& path) override;
  base::Status TestConnection(const base::Context& ctx, const Endpoint& ep) override;
  base::Status WriteFile(const base::Context& ctx, const Endpoint& ep, const std::string& path,
                         base::Reader& src, std::int64_t size) override;
  base::Result<ReaderPtr> ReadFileAt(const base::Context& ctx, const Endpoint& ep,
                                     const std::string& path, std::int64_t offset) override;
  base::Status WriteFileAt(const base::Context& ctx, const Endpoint& ep, const std::string& path,
                           base::Reader& src, std::int64_t offset, std::int64_t size) override;
  base::Result<std::int64_t> FileSize(const base::Context& ctx, const Endpoint& ep,
                                      const std::string& path) override;
  // The server's realpath of the folder.
  base::Result<std::string> RealPath(const base::Context& ctx, const Endpoint& ep,
                                     const std::string& dir) override;
  base::Result<std::optional<FileState>> StatFile(const base::Context& ctx, const Endpoint& ep,
                                                  const std::string& path) override;

  // Sessions in the cache now, and sessions dialled so far (for tests of the cache).
  std::size_t cachedSessions() const;
  std::uint64_t dials() const;

 private:
  // A session for ep: waits for a slot and dials within ctx.
  base::Result<sftp::Lease> dial(const base::Context& ctx, const Endpoint& ep);
  base::Result<sftp::Lease> leaseOrDial(const base::Context& ctx, const Endpoint& ep,
                                        const std::string& key);
  base::Result<bool> keepToOpenSessions(const base::Context& ctx, const std::string& key);
  base::Result<sftp::Lease> openSession(const base::Context& ctx, const Endpoint& ep,
                                        const std::string& key);
  // A session of ep's account that no one uses, dialled when a slot is free; none (without a
  // wait) when every session is held or the server refuses a further one.
  std::optional<sftp::Lease> freeSession(const base::Context& ctx, const Endpoint& ep);
  // Under mu_: the sessions key's account may hold, as the server allows.
  int streamsLocked(const std::string& key) const;
  void drop(const std::string& key, const std::shared_ptr<sftp::Conn>& conn);
  // Under mu_: takes the sessions that ended (stopped, timed out) out of the cache.
  void pruneLocked(const std::string& key);
  base::Status writeAt(const base::Context& ctx, const Endpoint& ep, const std::string& path,
                       base::Reader& src, std::int64_t offset, bool truncate);

  SFTPOptions opts_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<sftp::Conn>>> clients_;
  // Dials under way per key: they count against maxSessionsPerKey.
  std::map<std::string, int> dialing_;
  // Keys whose server refused a further session: the count it allowed.
  std::map<std::string, int> limits_;
  // Woken when a dial ends; slot waits end early with the caller's context.
  std::condition_variable_any dialed_;
  std::uint64_t dialsEnded_ = 0;
  std::uint64_t dials_ = 0;
};

}  // namespace varnel::protocol
