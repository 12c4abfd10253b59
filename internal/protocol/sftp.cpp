#include "internal/protocol/sftp.hpp"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <thread>

#include "internal/base/random.hpp"
#include "internal/base/slashpath.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/unique_fd.hpp"
#include "internal/config/config.hpp"
#include "internal/protocol/relpath.hpp"
#include "internal/protocol/sftp_wire.hpp"

namespace varnel::protocol {

namespace sftp {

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

std::int64_t steadyNow() {
  return std::max<std::int64_t>(1, base::Clock::now().time_since_epoch().count());
}

// Ends sessions whose server stopped answering: when a call has waited a session's i/o limit
// for an answer, the socket is shut down under it, so the call fails ("i/o timeout") instead
// of waiting for ever (libssh's SFTP reads retry their time-outs without end).
class IoWatch {
 public:
  static IoWatch& instance() {
    static auto* watch = new IoWatch();  // never destroyed: sessions may outlive main
    return *watch;
  }

  void add(Conn* c) {
    std::lock_guard lock(mu_);
    conns_.insert(c);
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  }
  void remove(Conn* c) {
    std::lock_guard lock(mu_);
    conns_.erase(c);
  }
  // A wait began that ends at due: wakes the watch when it sleeps towards a later time.
  void armed(std::int64_t due) {
    if (due >= sleepsUntil_.load()) return;
    std::lock_guard lock(mu_);
    cv_.notify_one();
  }

 private:
  using Ticks = base::Clock::duration;
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      sleepsUntil_.store(kNever);
      std::int64_t now = steadyNow(), next = kNever;
      for (Conn* c : conns_) {
        std::int64_t since = c->waitingSince();
        if (since == 0) continue;
        std::int64_t due = since + std::chrono::duration_cast<Ticks>(c->ioLimit).count();
        if (due > now) {
          next = std::min(next, due);
        } else if (c->expire(since)) {
          c->interrupt();
        }
      }
      sleepsUntil_.store(next);
      if (next == kNever)
        cv_.wait(lock);
      else
        cv_.wait_until(lock, base::Clock::time_point(Ticks(next)));
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<Conn*> conns_;
  std::atomic<std::int64_t> sleepsUntil_{kNever};
  std::thread thread_;
};

void SessionLock::lockKeeping(const WriteWindow* mine) {
  ++waiters_;
  mu_.lock();
  --waiters_;
  // An ended session is let go under the first lock after its end, so the calls that follow
  // fail at once instead of speaking to a socket that was shut down.
  if (conn_.broken()) conn_.closeLocked();
  conn_.arm();
  conn_.collectOwed(mine);
}

void SessionLock::unlock() {
  conn_.disarm();
  mu_.unlock();
}

void Conn::arm() {
  std::int64_t now = steadyNow();
  waiting_.store(now);
  IoWatch::instance().armed(now +
                            std::chrono::duration_cast<base::Clock::duration>(ioLimit).count());
}

void Conn::answered() {
  waiting_.store(steadyNow());
}

bool Conn::expire(std::int64_t since) {
  if (!waiting_.compare_exchange_strong(since, 0)) return false;
  timedOut = true;
  return true;
}

void Conn::watch(int socket) {
  {
    std::lock_guard lock(fdMu_);
    fd_ = base::UniqueFd(::fcntl(socket, F_DUPFD_CLOEXEC, 0));
  }
  IoWatch::instance().add(this);
}

void Conn::interrupt() {
  std::lock_guard lock(fdMu_);
  if (fd_.get() >= 0) ::shutdown(fd_.get(), SHUT_RDWR);
}

void Conn::stop() {
  stopped_ = true;
  interrupt();
}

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

void Conn::closeLocked() {
  for (RemoteFile* f : files) {
    if (sftp != nullptr) sftp_close(f->get());
    f->forget();
  }
  files.clear();
  owed.reset();
  if (sftp != nullptr) sftp_free(sftp);
  sftp = nullptr;
  if (ssh != nullptr) {
    ssh_disconnect(ssh);
    ssh_free(ssh);
  }
  ssh = nullptr;
  // Only now: the library calls above may still wait for the server.
  IoWatch::instance().remove(this);
  std::lock_guard lock(fdMu_);
  fd_ = base::UniqueFd();
}

}  // namespace sftp

using sftp::Conn;
using sftp::Lease;
using sftp::RemoteFile;

namespace {

// The largest read request, and the storage of one answer.
constexpr std::uint32_t kReadChunk = 64 * 1024;
// Read requests in flight at once.
constexpr std::size_t kReadWindow = 64;
// Answers an open reader holds, in flight or waiting for the caller.
constexpr std::size_t kReadChunks = 2 * kReadWindow;
// A server that answers short is asked no less than this, so one odd answer costs little.
constexpr std::uint32_t kLeastAsk = 4096;
constexpr std::size_t kWriteChunk = 64 * 1024;
// More writes in flight than this measured slower against OpenSSH: its window fills.
constexpr std::size_t kWritesInFlight = 16;

const char* closedText = "use of closed network connection";
// The server gave no answer within the session's i/o limit.
const char* ioTimeoutText = "i/o timeout";

std::string libText(ssh_session s) {
  if (s == nullptr) return "";
  const char* t = ssh_get_error(s);
  return t == nullptr ? "" : t;
}

// Our words, then libssh's text unless it only repeats them.
std::string withLib(std::string words, const std::string& lib) {
  if (lib.empty() || words.empty()) return words.empty() ? lib : words;
  if (base::toLower(words).find(base::toLower(lib)) != std::string::npos) return words;
  return words + ": " + lib;
}

// The words the engine classifies by for an SFTP status code, then the library's text.
base::Error codeError(int code, const std::string& lib) {
  switch (code) {
    case SSH_FX_EOF:
      return base::Error(withLib("unexpected eof", lib));
    case SSH_FX_NO_SUCH_FILE:
    case SSH_FX_NO_SUCH_PATH:
      return base::Error(withLib("file does not exist", lib), base::ErrorKind::NotExist);
    case SSH_FX_PERMISSION_DENIED:
      return base::Error(withLib("permission denied", lib), base::ErrorKind::Permission);
    case SSH_FX_WRITE_PROTECT:
      return base::Error(withLib("permission denied (write protected)", lib),
                         base::ErrorKind::Permission);
    case SSH_FX_FILE_ALREADY_EXISTS:
      return base::Error(withLib("file already exists", lib), base::ErrorKind::Exist);
    case SSH_FX_OP_UNSUPPORTED:
      return base::Error(withLib("operation unsupported", lib), base::ErrorKind::Unsupported);
    case SSH_FX_NO_CONNECTION:
    case SSH_FX_CONNECTION_LOST:
      return base::Error(withLib("connection lost (unexpected eof)", lib));
    case SSH_FX_BAD_MESSAGE:
      return base::Error(withLib("bad message", lib));
    case SSH_FX_FAILURE:
      return base::Error(withLib("failure", lib));
    default:
      return base::Error(withLib("sftp error", lib));
  }
}

base::Error statusError(Conn& c) {
  if (c.timedOut) return base::Error(ioTimeoutText, base::ErrorKind::DeadlineExceeded);
  if (c.closed() || c.stopped()) return base::Error(closedText, base::ErrorKind::Closed);
  std::string lib = libText(c.ssh);
  if (!ssh_is_connected(c.ssh))
    return base::Error(withLib("connection lost (unexpected eof)", lib));
  return codeError(sftp_get_error(c.sftp), lib);
}

std::unexpected<base::Error> failStatus(Conn& c) {
  return std::unexpected(statusError(c));
}

// A call cut short because its caller's context ended fails with that context's error; other
// callers of a session stopped that way see it closed.
base::Error callerError(const base::Context& ctx, base::Error err) {
  if (auto done = ctx.err(); !done) return done.error();
  return err;
}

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

base::Result<std::vector<DirEntry>> listDir(Conn& c, const std::string& path) {
  std::lock_guard lock(c.mu);
  if (c.closed()) return failStatus(c);
  sftp_dir d = sftp_opendir(c.sftp, path.c_str());
  if (d == nullptr) return failStatus(c);
  std::vector<DirEntry> out;
  while (sftp_attributes a = sftp_readdir(c.sftp, d)) {
    c.answered();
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

// Under c.mu: the channel no longer carries whole packets in step, so the session is closed
// and the next call dials a new one.
std::unexpected<base::Error> brokenSession(Conn& c, base::Error err) {
  c.closeLocked();
  return std::unexpected(std::move(err));
}

// Why a reply did not come: the session ended (stopped, timed out, lost), or libssh's own
// limit on the wait passed.
base::Error channelError(Conn& c, std::string_view what) {
  if (c.broken() || !ssh_is_connected(c.ssh)) return statusError(c);
  return base::Error(fmt::format("i/o timeout waiting for the server's {} reply", what));
}

using sftp::WriteWindow;

// Without a file handle: the session ended (its own words), or the stream was closed.
base::Status failClosed(Conn& c) {
  if (c.broken()) return failStatus(c);
  return base::fail(closedText, base::ErrorKind::Closed);
}

// Under c.mu: takes one reply to a write; only a broken session is an error here, a refused
// write is recorded in the window.
base::Status collectOne(Conn& c, WriteWindow& w) {
  sftpwire::Status st;
  auto rc = sftpwire::readStatus(c.sftp, st);
  if (rc == sftpwire::ReadResult::ChannelFailed) return brokenSession(c, channelError(c, "write"));
  c.answered();
  auto it = std::find_if(w.sent.begin(), w.sent.end(),
                         [&](const WriteWindow::Sent& s) { return s.id == st.id; });
  if (rc == sftpwire::ReadResult::BadMessage || it == w.sent.end())
    return brokenSession(c, base::Error("bad message: unexpected reply to a write"));
  std::uint64_t at = it->offset;
  w.sent.erase(it);
  if (st.code == SSH_FX_OK) {
    w.lastOk = std::max(w.lastOk, at + 1);
    return {};
  }
  if (!w.failedAt || at < *w.failedAt) {
    w.failedAt = at;
    c.sftp->errnum = static_cast<int>(st.code);
    w.failure = codeError(static_cast<int>(st.code), "SFTP server: " + st.message);
  }
  return {};
}

}  // namespace

void sftp::Conn::collectOwed(const WriteWindow* mine) {
  if (!owed || owed.get() == mine) return;
  auto w = owed;  // kept through a close on the way
  while (!w->sent.empty() && sftp != nullptr)
    if (!collectOne(*this, *w)) break;
  if (owed == w) owed.reset();
}

namespace {

// Under the session lock of a writer that keeps its own replies owed.
class OwnWindowLock {
 public:
  OwnWindowLock(Conn& c, const WriteWindow& w) : c_(c) { c_.mu.lockKeeping(&w); }
  ~OwnWindowLock() { c_.mu.unlock(); }
  OwnWindowLock(const OwnWindowLock&) = delete;
  OwnWindowLock& operator=(const OwnWindowLock&) = delete;

 private:
  Conn& c_;
};

// The storage of one read answer; the bytes of the file from one offset once it is filled.
struct Chunk {
  std::unique_ptr<std::byte[]> data = std::make_unique_for_overwrite<std::byte[]>(kReadChunk);
  std::size_t len = 0;
};
using ChunkPtr = std::unique_ptr<Chunk>;

// Downloads through a window of read requests kept in flight: each answer taken sends the
// next request, so the pipe does not run dry between requests. Answers are taken in the order
// of their offsets; one shorter than asked keeps its bytes and its missing range is asked
// again at once, and later requests ask no more than the server gives. Requests in flight are
// collected within one hold of the session lock (another call's libssh would read their
// answers as its own): the window drains before the lock goes, when the storage is full,
// another call waits for the session, or the file is done. A file larger than the storage is
// fetched by a task of its own, so the network and the caller's writes overlap; a smaller one
// within the caller's first read. Past the size seen at open, reads happen only when the caller
// asks.
class SftpReader : public base::ReadCloser {
 public:
  SftpReader(std::unique_ptr<RemoteFile> f, const base::Context& ctx, std::uint64_t offset,
             std::uint64_t size)
      : file_(std::move(f)), ctx_(ctx), next_(offset), size_(size) {}
  ~SftpReader() override { (void)close(); }

  base::Result<std::size_t> read(std::span<std::byte> buf) override {
    while (!cur_ || pos_ == cur_->len) {
      if (eof_) return std::size_t{0};
      if (auto st = advance(); !st) return std::unexpected(callerError(ctx_, st.error()));
    }
    std::size_t n = std::min(buf.size(), cur_->len - pos_);
    std::memcpy(buf.data(), cur_->data.get() + pos_, n);
    pos_ += n;
    return n;
  }

  base::Status close() override {
    stopTask();
    if (!file_) return {};
    base::Status result;
    {
      Conn& c = file_->conn();
      std::lock_guard lock(c.mu);
      if (file_->get() != nullptr && file_->closeLocked() != SSH_OK) result = failStatus(c);
    }
    file_.reset();
    return result;
  }

 private:
  // A part of the file asked for, landing in its chunk: `want` bytes at `at`, `filled` of
  // them answered so far; `id` is the request still owed (0: none).
  struct Slot {
    ChunkPtr chunk;
    std::uint64_t at;
    std::uint32_t want;
    std::uint32_t filled = 0;
    std::uint32_t id = 0;
    bool ended = false;   // the server answered the end of the file
    bool failed = false;  // the server refused the read
  };

  // Puts the next answer in cur_, or sets eof_.
  base::Status advance() {
    if (!file_) return base::fail(closedText, base::ErrorKind::Closed);
    if (cur_) recycle(std::move(cur_));
    pos_ = 0;
    if (!started_) {
      started_ = true;
      if (size_ > next_ && size_ - next_ > kReadChunks * kReadChunk)
        task_ = std::jthread([this] { fetchAhead(); });
    }
    if (task_.joinable()) {
      std::unique_lock lock(m_);
      ready_.wait(lock, [&] { return !answers_.empty() || taskDone_; });
      if (!answers_.empty()) return take(lock);
      lock.unlock();
      task_.join();
      if (error_) return std::unexpected(*error_);
    }
    std::unique_lock lock(m_);
    while (answers_.empty() && !ended_) {
      lock.unlock();
      VN_TRY(next_ < size_ ? fetch() : probePastEnd());
      lock.lock();
    }
    if (!answers_.empty()) return take(lock);
    eof_ = true;
    return {};
  }

  base::Status take(std::unique_lock<std::mutex>& lock) {
    cur_ = std::move(answers_.front());
    answers_.pop_front();
    lock.unlock();
    ready_.notify_all();
    return {};
  }

  void recycle(ChunkPtr c) {
    c->len = 0;
    {
      std::lock_guard lock(m_);
      spare_.push_back(std::move(c));
    }
    ready_.notify_all();
  }

  // Storage for the next request; none once the reader holds all it may.
  ChunkPtr spareChunk() {
    std::lock_guard lock(m_);
    if (!spare_.empty()) {
      ChunkPtr c = std::move(spare_.back());
      spare_.pop_back();
      return c;
    }
    if (chunks_ == kReadChunks) return nullptr;
    ++chunks_;
    return std::make_unique<Chunk>();
  }

  // The task ahead: a fetch whenever a part of the storage is free again.
  void fetchAhead() {
    for (;;) {
      {
        std::unique_lock lock(m_);
        ready_.wait(lock, [&] {
          return stop_ || ended_ || spare_.size() + (kReadChunks - chunks_) >= kReadWindow / 4;
        });
        if (stop_ || ended_ || next_ >= size_) break;
      }
      if (auto st = fetch(); !st) {
        std::lock_guard lock(m_);
        error_ = st.error();
        break;
      }
      // A call that waits for the session gets it before the next fetch does.
      Conn& c = file_->conn();
      for (int i = 0; i < 1000 && c.mu.contended() && !stop_; ++i)
        std::this_thread::yield();
    }
    std::lock_guard lock(m_);
    taskDone_ = true;
    ready_.notify_all();
  }

  void stopTask() {
    if (!task_.joinable()) return;
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    ready_.notify_all();
    task_.join();
  }

  // One hold of the session lock: requests from next_ within the size seen at open, kept in
  // flight until that size, the storage, a waiting call or a stop ends the sending; then what
  // is still owed is collected. Parts are delivered in the file's order up to a failure or the
  // end of the file; what came after either is dropped.
  base::Status fetch() {
    Conn& c = file_->conn();
    std::lock_guard lock(c.mu);
    sftp_file f = file_->get();
    if (f == nullptr) return failClosed(c);
    std::deque<Slot> slots;
    const std::uint64_t first = next_;
    std::uint64_t at = first;
    std::size_t owed = 0;
    base::Status failure;
    bool cut = false;  // a failure or the end of the file: nothing more is asked or delivered
    for (;;) {
      // The first request goes whoever waits, so every hold moves the file on.
      while (!cut && owed < kReadWindow && at < size_ && (at == first || !yielding(c))) {
        ChunkPtr chunk = spareChunk();
        if (!chunk) break;
        auto len = static_cast<std::uint32_t>(std::min<std::uint64_t>(ask(c), size_ - at));
        slots.push_back({std::move(chunk), at, len});
        VN_TRY(request(c, f, slots.back()));
        ++owed;
        at += len;
      }
      if (!cut) cut = deliverFront(slots);
      if (owed == 0) break;
      Slot* slot = nullptr;
      sftpwire::ReadReply reply;
      auto rc = sftpwire::readReply(f->sftp, reply, [&](std::uint32_t id) {
        auto it = std::find_if(slots.begin(), slots.end(), [&](Slot& s) { return s.id == id; });
        if (it == slots.end()) return std::span<std::byte>();
        slot = &*it;
        return std::span<std::byte>(slot->chunk->data.get() + slot->filled,
                                    slot->want - slot->filled);
      });
      if (rc == sftpwire::ReadResult::ChannelFailed)
        return brokenSession(c, channelError(c, "read"));
      if (rc == sftpwire::ReadResult::BadMessage || slot == nullptr)
        return brokenSession(c, base::Error("bad message: unexpected reply to a read"));
      c.answered();
      --owed;
      slot->id = 0;
      if (!reply.data) {
        if (reply.status.code == SSH_FX_EOF) {
          slot->ended = true;
        } else {
          slot->failed = true;
          if (failure)
            failure = std::unexpected(codeError(static_cast<int>(reply.status.code),
                                                "SFTP server: " + reply.status.message));
        }
        continue;
      }
      slot->filled += reply.len;
      if (cut || slot->filled == slot->want) continue;
      // Shorter than asked: the bytes stay, the rest of the part is asked for at once.
      learnAsk(c, reply.len);
      VN_TRY(request(c, f, *slot));
      ++owed;
    }
    for (Slot& s : slots)
      recycle(std::move(s.chunk));
    return failure;
  }

  // Asks for the part of the slot not answered yet.
  static base::Status request(Conn& c, sftp_file f, Slot& s) {
    s.id = ++f->sftp->id_counter;
    if (!sftpwire::sendRead(f, s.id, s.at + s.filled, s.want - s.filled))
      return brokenSession(c, statusError(c));
    return {};
  }

  // Hands the whole parts at the front to the caller; true at a part that failed, or that
  // ended the file (delivered with what it holds).
  bool deliverFront(std::deque<Slot>& slots) {
    while (!slots.empty() && slots.front().id == 0) {
      Slot& s = slots.front();
      if (s.failed) return true;
      bool whole = s.filled == s.want;
      if (!whole && !s.ended) return false;
      next_ = s.at + s.filled;
      deliver(std::move(s.chunk), s.filled);
      slots.pop_front();
      if (!whole) {
        endEarly();
        return true;
      }
    }
    return false;
  }

  // What a request asks: the largest read, or what the session's server answers at most.
  static std::uint32_t ask(Conn& c) {
    std::uint32_t learned = c.readAsk.load();
    return learned == 0 ? kReadChunk : learned;
  }
  static void learnAsk(Conn& c, std::uint32_t answered) {
    std::uint32_t ask = std::max(answered, kLeastAsk);
    if (ask < SftpReader::ask(c)) c.readAsk = ask;
  }

  bool yielding(Conn& c) const { return c.mu.contended() || stop_; }

  void deliver(ChunkPtr chunk, std::size_t len) {
    if (len == 0) {
      recycle(std::move(chunk));
      return;
    }
    chunk->len = len;
    {
      std::lock_guard lock(m_);
      answers_.push_back(std::move(chunk));
    }
    ready_.notify_all();
  }

  void endEarly() {
    std::lock_guard lock(m_);
    ended_ = true;
  }

  // Past the size seen at open: one plain read tells whether the file grew.
  base::Status probePastEnd() {
    ChunkPtr chunk = spareChunk();
    if (!chunk) chunk = std::make_unique<Chunk>();
    Conn& c = file_->conn();
    std::lock_guard lock(c.mu);
    sftp_file f = file_->get();
    if (f == nullptr) return failClosed(c);
    sftp_seek64(f, next_);
    ssize_t n = sftp_read(f, chunk->data.get(), kReadChunk);
    if (n < 0) return failStatus(c);
    c.answered();
    next_ += static_cast<std::uint64_t>(n);
    size_ = std::max(size_, next_);
    if (n == 0) endEarly();
    deliver(std::move(chunk), static_cast<std::size_t>(n));
    return {};
  }

  std::unique_ptr<RemoteFile> file_;
  base::Context ctx_;
  // The fetch's own (the task's while it runs, the caller's otherwise).
  std::uint64_t next_;  // the offset after the last answer delivered
  std::uint64_t size_;
  // The caller's.
  ChunkPtr cur_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  bool started_ = false;

  std::mutex m_;
  std::condition_variable ready_;
  std::deque<ChunkPtr> answers_;  // in the file's order, for the caller
  std::vector<ChunkPtr> spare_;   // storage to reuse
  std::size_t chunks_ = 0;        // storage made so far, at most kReadChunks
  bool ended_ = false;            // the file ended before its size seen at open
  std::atomic<bool> stop_{false};
  bool taskDone_ = false;
  std::optional<base::Error> error_;
  std::jthread task_;
};

// Uploads through a window of write requests kept in flight: a reply taken sends the next
// request, also across the caller's buffers. Between two buffers the replies still owed stay
// with the session, and whoever holds its lock next collects them first (this writer at its
// next buffer, or another call, which must not read a reply meant for us), so the window does
// not drain at every buffer and the lock is never held while the caller reads its source.
class SftpWriter : public base::Writer {
 public:
  // keepSize: the file's size before the first write; a failure never leaves it shorter.
  SftpWriter(RemoteFile& f, std::string path, std::uint64_t offset, std::uint64_t keepSize)
      : file_(f),
        path_(std::move(path)),
        offset_(offset),
        keepSize_(keepSize),
        window_(std::make_shared<WriteWindow>()) {}
  ~SftpWriter() override { (void)finish(); }

  base::Status write(std::span<const std::byte> data) override {
    Conn& c = file_.conn();
    OwnWindowLock lock(c, *window_);
    sftp_file f = file_.get();
    if (f == nullptr) return failClosed(c);
    WriteWindow& w = *window_;
    for (std::size_t at = 0; at < data.size() && !w.failedAt; at += kWriteChunk) {
      auto piece = data.subspan(at, std::min(kWriteChunk, data.size() - at));
      // A request the server's window cannot take would stall in libssh until it grows:
      // taking replies meanwhile lets the window adjustments in.
      while (!w.sent.empty() && (w.sent.size() >= kWritesInFlight ||
                                 ssh_channel_window_size(f->sftp->channel) < piece.size() + 64))
        VN_TRY(collectOne(c, w));
      std::uint32_t id = ++f->sftp->id_counter;
      if (!sftpwire::sendWrite(f, id, offset_ + at, piece)) return brokenSession(c, statusError(c));
      w.sent.push_back({id, offset_ + at});
    }
    if (w.failedAt) return settle(c, f);
    offset_ += data.size();
    f->offset = offset_;
    c.owed = window_;
    return {};
  }

  // Every reply, then what they said; before the file closes.
  base::Status finish() {
    if (done_) return {};
    done_ = true;
    Conn& c = file_.conn();
    OwnWindowLock lock(c, *window_);
    sftp_file f = file_.get();
    if (f == nullptr) return failClosed(c);
    return settle(c, f);
  }

 private:
  // Collects what is still owed; a refused write cuts the file back to a true prefix.
  base::Status settle(Conn& c, sftp_file f) {
    WriteWindow& w = *window_;
    while (!w.sent.empty())
      VN_TRY(collectOne(c, w));
    if (c.owed == window_) c.owed.reset();
    if (w.failedAt) return failed(f, w);
    return {};
  }

  // Requests after the failed one may have landed: the file is cut back to what precedes the
  // failure, so its size still tells how much arrived in one piece.
  std::unexpected<base::Error> failed(sftp_file f, WriteWindow& w) {
    if (w.lastOk > *w.failedAt + 1) {
      if (sftp_attributes a = sftp_stat(f->sftp, path_.c_str())) {
        std::uint64_t keep = std::max(keepSize_, *w.failedAt);
        if (a->size > keep) {
          a->flags = SSH_FILEXFER_ATTR_SIZE;
          a->size = keep;
          (void)sftp_setstat(f->sftp, path_.c_str(), a);
        }
        sftp_attributes_free(a);
      }
    }
    return std::unexpected(w.failure);
  }

  RemoteFile& file_;
  std::string path_;
  std::uint64_t offset_;
  std::uint64_t keepSize_;
  std::shared_ptr<WriteWindow> window_;
  bool done_ = false;
};

base::Result<std::unique_ptr<RemoteFile>> openFile(Lease lease, const std::string& path, int flags,
                                                   mode_t mode) {
  Conn& c = *lease;
  std::lock_guard lock(c.mu);
  if (c.closed()) return failStatus(c);
  sftp_file f = sftp_open(c.sftp, path.c_str(), flags, mode);
  if (f == nullptr) return failStatus(c);
  return std::make_unique<RemoteFile>(std::move(lease), f);
}

base::Status closeFile(RemoteFile& f) {
  Conn& c = f.conn();
  std::lock_guard lock(c.mu);
  if (f.get() == nullptr) return base::fail(closedText, base::ErrorKind::Closed);
  if (f.closeLocked() != SSH_OK) return failStatus(c);
  return {};
}

std::string credentialDigest(const Endpoint& ep) {
  // Salted per process: the digest identifies a credential set without being a stored hash
  // of the password that could be guessed offline.
  static const std::string salt = base::randomBytes(32);
  std::string material = salt;
  for (const std::string* part : {&ep.AuthMethod, &ep.Pass, &ep.SSHKey, &ep.SSHPassphrase}) {
    material += std::to_string(part->size());
    material += ':';
    material += *part;
  }
  return base::hexEncode(base::sha256(material).substr(0, 16));
}

int portOf(const Endpoint& ep) {
  return ep.Port == 0 ? 22 : ep.Port;
}

// The known-hosts file is read and appended by concurrent dials.
std::mutex& knownHostsMutex() {
  static std::mutex mu;
  return mu;
}

std::string handshake(const std::string& words) {
  return "ssh: handshake failed: " + words;
}

base::Status verifyHostKey(ssh_session s, const std::string& file) {
  std::lock_guard lock(knownHostsMutex());
  switch (ssh_session_is_known_server(s)) {
    case SSH_KNOWN_HOSTS_OK:
      return {};
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      return base::fail(
          handshake("host key mismatch: the server's key differs from the one recorded in " + file +
                    " (remove that line to accept a new key)"));
    case SSH_KNOWN_HOSTS_NOT_FOUND:
    case SSH_KNOWN_HOSTS_UNKNOWN: {
      // The data folder stays owner-only when this is the first thing to create it.
      std::error_code ec;
      auto dir = std::filesystem::path(file).parent_path();
      if (!dir.empty() && !std::filesystem::exists(dir, ec) &&
          std::filesystem::create_directories(dir, ec))
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
      if (ssh_session_update_known_hosts(s) != SSH_OK)
        return base::fail(handshake(withLib("record host key", libText(s))));
      return {};
    }
    case SSH_KNOWN_HOSTS_ERROR:
    default:
      return base::fail(handshake(withLib("check host key", libText(s))));
  }
}

struct Auth {
  ssh_key key = nullptr;
  std::string password;
  ~Auth() {
    if (key != nullptr) ssh_key_free(key);
  }
};

base::Status chooseAuth(const Endpoint& ep, Auth& auth) {
  if (ep.AuthMethod == "ssh_key" && !ep.SSHKey.empty()) {
    const char* pass = ep.SSHPassphrase.empty() ? nullptr : ep.SSHPassphrase.c_str();
    if (ssh_pki_import_privkey_base64(ep.SSHKey.c_str(), pass, nullptr, nullptr, &auth.key) !=
        SSH_OK)
      return base::fail("parse SSH private key: not a valid private key, or a wrong passphrase");
    return {};
  }
  if (!ep.Pass.empty()) {
    auth.password = ep.Pass;
    return {};
  }
  return base::fail("no authentication method provided (password or SSH key required)");
}

base::Status authenticate(ssh_session s, const Auth& auth) {
  int rc = auth.key != nullptr ? ssh_userauth_publickey(s, nullptr, auth.key)
                               : ssh_userauth_password(s, nullptr, auth.password.c_str());
  if (rc == SSH_AUTH_SUCCESS) return {};
  std::string method = auth.key != nullptr ? "publickey" : "password";
  if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL)
    return base::fail(handshake(
        withLib("unable to authenticate, attempted methods [" + method + "]", libText(s))));
  return base::fail(handshake(withLib("authenticate", libText(s))));
}

long seconds(std::chrono::milliseconds d) {
  return std::max<long>(1, static_cast<long>((d.count() + 999) / 1000));
}

// libssh's own limit on each wait: twice ours, so that ours ends a wait first, in our words,
// and libssh's only backs it up.
void setLibraryLimit(ssh_session s, std::chrono::milliseconds ours) {
  long limit = seconds(2 * ours);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &limit);
}

// The dial's own limit passed (a server that accepts and never speaks, or a lost SYN).
const char* dialTimeoutText = "connection timed out";

// The connection words first: libssh says "Connection refused" in its own way.
std::string connectText(ssh_session s) {
  std::string lib = libText(s);
  std::string lower = base::toLower(lib);
  if (lower.find("refused") != std::string::npos) return withLib("connection refused", lib);
  if (lower.find("timeout") != std::string::npos || lower.find("timed out") != std::string::npos)
    return dialTimeoutText;
  return withLib("dial tcp", lib);
}

// Why a dial step failed: the caller's context ended, the dial's own time ran out (either
// shut the socket down under the step), or what the library says.
base::Error dialError(const base::Context& caller, const base::Context& dial, std::string words) {
  if (auto done = caller.err(); !done) return done.error();
  if (dial.done()) return base::Error(dialTimeoutText);
  return base::Error(std::move(words));
}

// The library's own ciphers, AES-GCM first where the processor has AES instructions: there it
// costs both ends a fraction of ChaCha20-Poly1305, which is what a single stream's speed
// depends on (a 1 GiB download from a Go server took 30 % less).
const char* cipherPreference() {
#if defined(__x86_64__) || defined(__i386__)
  if (__builtin_cpu_supports("aes") != 0)
    return "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,"
           "aes256-ctr,aes192-ctr,aes128-ctr";
#endif
  return nullptr;
}

// Makes the session and starts the TCP connect without waiting for it, so that the socket
// exists (and can be shut down) before anything waits. A host name is still looked up in
// here, as the library does it; an address literal needs no lookup.
base::Status beginConnect(Conn& c, const Endpoint& ep, const SFTPOptions& o) {
  c.ssh = ssh_new();
  if (c.ssh == nullptr) return base::fail("ssh: out of memory");
  ssh_session s = c.ssh;
  int port = portOf(ep);
  int off = 0, on = 1;
  ssh_options_set(s, SSH_OPTIONS_HOST, ep.Host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, ep.User.c_str());
  setLibraryLimit(s, o.connectTimeout);
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &off);
  ssh_options_set(s, SSH_OPTIONS_NODELAY, &on);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, o.knownHostsFile.c_str());
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  if (const char* ciphers = cipherPreference()) {
    ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, ciphers);
    ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, ciphers);
  }
  ssh_set_blocking(s, 0);
  int rc = ssh_connect(s);
  ssh_set_blocking(s, 1);
  if (rc == SSH_ERROR) return base::fail(connectText(s));
  if (socket_t fd = ssh_get_fd(s); fd != SSH_INVALID_SOCKET) c.watch(fd);
  return {};
}

// The rest of the SSH connection: key exchange, host key check and login.
base::Status finishConnect(Conn& c, const SFTPOptions& o, const Auth& auth) {
  if (ssh_connect(c.ssh) != SSH_OK) return base::fail(connectText(c.ssh));
  VN_TRY(verifyHostKey(c.ssh, o.knownHostsFile));
  return authenticate(c.ssh, auth);
}

base::Status startSftp(Conn& c) {
  c.sftp = sftp_new(c.ssh);
  if (c.sftp == nullptr) return base::fail(withLib("start subsystem", libText(c.ssh)));
  if (sftp_init(c.sftp) != SSH_OK) {
    auto err = base::Error(withLib("start subsystem", libText(c.ssh)));
    sftp_free(c.sftp);
    c.sftp = nullptr;
    return std::unexpected(err);
  }
  return {};
}

// A new session for ep, dialled within the caller's context and the connect limit, whichever
// ends first: then the socket is shut down under the step that waits.
base::Result<std::shared_ptr<Conn>> connectSession(const base::Context& ctx, const Endpoint& ep,
                                                   const SFTPOptions& o, const Auth& auth) {
  std::string addr = sftpAddress(ep);
  auto failed = [&](const base::Context& dial, const base::Error& err, std::string_view step) {
    return std::unexpected(dialError(ctx, dial, err.message()).wrap(step));
  };
  std::string dialStep = "SSH dial " + addr;
  // No new dial once the caller has given up.
  if (auto done = ctx.err(); !done) return std::unexpected(done.error().wrap(dialStep));
  VN_TRY(checkSentFields(ep));
  auto [dial, release] = base::withTimeout(ctx, o.connectTimeout);
  auto conn = std::make_shared<Conn>(o.ioTimeout);
  if (auto st = beginConnect(*conn, ep, o); !st) return failed(dial, st.error(), dialStep);
  auto interrupt = dial.onDone([c = conn.get()] { c->interrupt(); });
  if (auto st = finishConnect(*conn, o, auth); !st) return failed(dial, st.error(), dialStep);
  if (auto st = startSftp(*conn); !st) return failed(dial, st.error(), "SFTP session");
  interrupt.reset();
  release();
  // From here the i/o watch bounds every wait.
  setLibraryLimit(conn->ssh, o.ioTimeout);
  return conn;
}

bool probe(Conn& c) {
  std::lock_guard lock(c.mu);
  if (c.closed()) return false;
  char* abs = sftp_canonicalize_path(c.sftp, ".");
  if (abs == nullptr) return false;
  ssh_string_free_char(abs);
  return true;
}

// Depth first, in server order, links not followed; an unreadable folder is left out, named
// as skipped, and marks the listing incomplete.
base::Status walk(const base::Context& ctx, Conn& c, const std::string& dir, const std::string& rel,
                  Listing& out) {
  VN_TRY(ctx.err());
  VN_TRY(WalkBounds::checkDepth(rel));
  auto entries = listDir(c, dir);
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

std::string sftpConnKey(const Endpoint& ep) {
  return fmt::format("{}@{}:{}#{}", ep.User, ep.Host, portOf(ep), credentialDigest(ep));
}

std::string sftpAddress(const Endpoint& ep) {
  if (ep.Host.find(':') != std::string::npos) return fmt::format("[{}]:{}", ep.Host, portOf(ep));
  return fmt::format("{}:{}", ep.Host, portOf(ep));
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
  auto it = clients.find(key);
  if (it == clients.end()) return;
  std::erase(it->second, conn);
  pruneLocked(key);
}

void SFTP::pruneLocked(const std::string& key) {
  auto it = clients.find(key);
  if (it == clients.end()) return;
  std::erase_if(it->second, [](auto& c) { return c->broken(); });
  if (!it->second.empty()) return;
  clients.erase(it);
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
  auto it = clients.find(key);
  if (it == clients.end() || it->second.empty()) return false;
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
      auto it = clients.find(key);
      auto* pool = it == clients.end() ? nullptr : &it->second;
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
  clients[key].push_back(*conn);
  ++dials_;
  return lease;
}

std::size_t SFTP::cachedSessions() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (auto& [key, pool] : clients)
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
    for (auto& [key, pool] : clients)
      all.insert(all.end(), pool.begin(), pool.end());
    clients.clear();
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
  return std::make_unique<SftpReader>(std::move(*f), ctx, static_cast<std::uint64_t>(offset), size);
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
