#pragma once

// The SFTP handler's sessions: one SSH connection with its SFTP client, the lock every library
// call on it holds, the i/o watch that ends a session whose server stopped answering, the lease
// that ties a session to its caller's context, open remote files, and the dial. For the
// handler's own files only.

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/unique_fd.hpp"
#include "internal/protocol/handler.hpp"
#include "internal/protocol/sftp.hpp"

namespace varnel::protocol::sftp {

class RemoteFile;
class Conn;

// Write requests still owed a reply, and what the replies said so far.
struct WriteWindow {
  struct Sent {
    std::uint32_t id;
    std::uint64_t offset;
  };
  std::vector<Sent> sent;
  std::optional<std::uint64_t> failedAt;  // the lowest offset whose write failed
  std::uint64_t lastOk = 0;               // the highest offset written, plus one
  base::Error failure;
};

// The lock every library call on a session holds. A call made under it may wait for the
// server: from the moment it is taken the i/o watch counts the time since the server last
// answered.
class SessionLock {
 public:
  explicit SessionLock(Conn& c) : conn_(c) {}
  // Collects the replies a writer left owed before the call goes on.
  void lock() { lockKeeping(nullptr); }
  // For the writer whose replies these are: they stay owed.
  void lockKeeping(const WriteWindow* mine);
  void unlock();
  // Another call waits for the session: a long holder lets go at its next chance.
  bool contended() const { return waiters_.load() > 0; }

 private:
  Conn& conn_;
  std::mutex mu_;
  std::atomic<int> waiters_{0};
};

// One SSH connection with its SFTP client. libssh sessions are not safe for concurrent use, so
// every library call on it holds `mu`.
class Conn {
 public:
  explicit Conn(std::chrono::milliseconds ioLimit) : ioLimit(ioLimit) {}
  ~Conn() { close(); }

  void close() {
    std::lock_guard lock(mu);
    closeLocked();
  }
  void closeLocked();
  bool closed() const { return sftp == nullptr; }

  // Keeps a handle on the socket libssh runs on, and puts the session under the i/o watch.
  void watch(int socket);
  // Shuts the socket down, so the library call waiting on it fails; from any thread.
  void interrupt();
  // A caller's context ended, or the handler closes: the call in progress fails, the session
  // leaves the cache and every later call on it fails at once. From any thread.
  void stop();
  // The watch or a stop ended the session: nothing more goes over it.
  bool broken() const { return timedOut || stopped_; }
  bool stopped() const { return stopped_; }
  // The server answered: the wait for the next answer starts now.
  void answered();
  // The i/o watch's view: when the current wait began (0 when none).
  std::int64_t waitingSince() const { return waiting_.load(); }
  bool expire(std::int64_t since);

  SessionLock mu{*this};
  ssh_session ssh = nullptr;
  sftp_session sftp = nullptr;
  std::atomic<int> users{0};
  // The most the server answered a read with, once it answered one short (0: not seen).
  std::atomic<std::uint32_t> readAsk{0};
  // Under mu: a writer's requests whose replies are still to be read, between its buffers.
  std::shared_ptr<WriteWindow> owed;
  // Under mu: reads the owed replies, unless they are `mine`.
  void collectOwed(const WriteWindow* mine);
  // Open remote files; a session close closes them first.
  std::set<RemoteFile*> files;
  const std::chrono::milliseconds ioLimit;
  // The watch ended the session: the server gave no answer within ioLimit.
  std::atomic<bool> timedOut{false};

 private:
  friend class SessionLock;
  void arm();
  void disarm() { waiting_.store(0); }

  std::atomic<std::int64_t> waiting_{0};
  std::atomic<bool> stopped_{false};
  std::mutex fdMu_;
  base::UniqueFd fd_;  // a duplicate: libssh may close its own at any time
};

// Keeps a session counted as in use while an operation or a stream holds it, and ties it to
// the caller's context: when that ends, the session is stopped under whatever call waits on
// it (a probe, the wait for its lock, a stat, a read or a write).
class Lease {
 public:
  Lease(std::shared_ptr<Conn> c, const base::Context& ctx) : conn_(std::move(c)) {
    ++conn_->users;
    watch_ = ctx.onDone([c = conn_.get()] { c->stop(); });
  }
  Lease(Lease&& o) noexcept : conn_(std::move(o.conn_)), watch_(std::move(o.watch_)) {}
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  ~Lease() {
    if (conn_) --conn_->users;
  }
  Conn& operator*() const { return *conn_; }
  Conn* operator->() const { return conn_.get(); }
  const std::shared_ptr<Conn>& ptr() const { return conn_; }

 private:
  std::shared_ptr<Conn> conn_;
  base::DoneRegistration watch_;  // destroyed before conn_: its callback holds a plain pointer
};

// An open remote file; its handle goes when the stream closes or the session does.
class RemoteFile {
 public:
  RemoteFile(Lease lease, sftp_file f) : lease_(std::move(lease)), file_(f) {
    lease_->files.insert(this);
  }
  RemoteFile(const RemoteFile&) = delete;
  ~RemoteFile() {
    std::lock_guard lock(lease_->mu);
    closeLocked();
  }
  Conn& conn() { return *lease_; }
  // Under conn().mu: the handle, or null once the session was closed.
  sftp_file get() const { return file_; }
  // Under conn().mu.
  int closeLocked() {
    if (file_ == nullptr) return SSH_OK;
    lease_->files.erase(this);
    int rc = lease_->closed() ? SSH_OK : sftp_close(file_);
    file_ = nullptr;
    return rc;
  }
  void forget() { file_ = nullptr; }

 private:
  Lease lease_;
  sftp_file file_;
};

// The words the engine classifies by for an SFTP status code, then the library's text.
base::Error codeError(int code, const std::string& lib);
base::Error statusError(Conn& c);
std::unexpected<base::Error> failStatus(Conn& c);
// A call cut short because its caller's context ended fails with that context's error; other
// callers of a session stopped that way see it closed.
base::Error callerError(const base::Context& ctx, base::Error err);

struct Auth {
  ssh_key key = nullptr;
  std::string password;
  ~Auth() {
    if (key != nullptr) ssh_key_free(key);
  }
};

base::Status chooseAuth(const Endpoint& ep, Auth& auth);
// A new session for ep, dialled within the caller's context and the connect limit, whichever
// ends first: then the socket is shut down under the step that waits.
base::Result<std::shared_ptr<Conn>> connectSession(const base::Context& ctx, const Endpoint& ep,
                                                   const SFTPOptions& o, const Auth& auth);
// A cached session still answers.
bool probe(Conn& c);

}  // namespace varnel::protocol::sftp
