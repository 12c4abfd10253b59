#include "internal/protocol/smb.hpp"

#include <fcntl.h>
#include <libsmbclient.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "internal/base/io_buffer.hpp"
#include "internal/base/random.hpp"
#include "internal/base/sigpipe_guard.hpp"
#include "internal/base/slashpath.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/unique_fd.hpp"
#include "internal/log/log.hpp"
#include "internal/protocol/relpath.hpp"

namespace varnel::protocol {

namespace {

const char* closedText = "use of closed network connection";

// The client's own configuration and state folder, so neither the system's smb.conf nor its
// state directories decide how we connect (no Kerberos, no NetBIOS lookups).
class ClientConfig {
 public:
  ClientConfig() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "varnel-smbclient-XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    std::ofstream out(dir_ + "/smb.conf");
    out << "[global]\n"
        << "  client min protocol = SMB2_02\n"
        << "  client max protocol = SMB3\n"
        << "  client use kerberos = off\n"
        << "  name resolve order = host\n"
        << "  disable netbios = yes\n"
        << "  log level = 0\n";
    for (const char* key :
         {"lock directory", "state directory", "cache directory", "private dir", "ncalrpc dir"})
      out << "  " << key << " = " << dir_ << "\n";
    if (out) file_ = dir_ + "/smb.conf";
  }
  ~ClientConfig() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  const std::string& file() const { return file_; }

 private:
  std::string dir_;
  std::string file_;
};

const ClientConfig& clientConfig() {
  static ClientConfig cfg;
  return cfg;
}

// Bytes that libsmbclient would read as URL syntax are %-escaped.
std::string urlEscape(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : path) {
    if (std::isalnum(ch) ||
        std::string_view("/-._~ ").find(static_cast<char>(ch)) != std::string_view::npos) {
      out += static_cast<char>(ch);
      continue;
    }
    out += '%';
    out += hex[ch >> 4];
    out += hex[ch & 15];
  }
  return out;
}

int portOf(const Endpoint& ep) {
  return ep.Port == 0 ? 445 : ep.Port;
}

std::string credentialDigest(const Endpoint& ep) {
  static const std::string salt = base::randomBytes(32);
  std::string material = salt;
  for (const std::string* part : {&ep.Pass, &ep.Domain}) {
    material += std::to_string(part->size());
    material += ':';
    material += *part;
  }
  return base::hexEncode(base::sha256(material).substr(0, 16));
}

std::string visibleKey(const Endpoint& ep, const std::string& share) {
  return fmt::format("{}@{}:{}/{}", ep.User, ep.Host, portOf(ep), share);
}

base::Error lastError(int err) {
  return base::errnoError(err == 0 ? EIO : err);
}

}  // namespace

// A lock waited for while a caller's context lives (and, for a session's call, while that
// session has not stopped).
class WaitLock {
 public:
  // False when ctx ended, or giveUp was set, before the lock was free.
  bool lock(const base::Context& ctx, const std::atomic<bool>* giveUp = nullptr) {
    std::unique_lock l(mu_);
    bool free = cv_.wait(l, ctx.stopToken(), [&] { return !held_ || (giveUp && *giveUp); });
    if (!free || held_) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard l(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Wakes the waiters to look at their giveUp flag again.
  void wake() {
    { std::lock_guard l(mu_); }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool held_ = false;
};

namespace smb {

// One of libsmbclient's sockets, known by both its ends so that a descriptor number reused
// since is never taken for it.
struct SessionSocket {
  int fd = -1;
  sockaddr_storage local{}, peer{};

  static bool sameEnd(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
      const auto& x = reinterpret_cast<const sockaddr_in&>(a);
      const auto& y = reinterpret_cast<const sockaddr_in&>(b);
      return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
      const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
      const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
      return x.sin6_port == y.sin6_port &&
             std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    return false;
  }
  // The socket on fd with its two ends, when it is connected.
  static std::optional<SessionSocket> at(int fd) {
    SessionSocket s{fd};
    socklen_t len = sizeof s.peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&s.peer), &len) != 0) return std::nullopt;
    len = sizeof s.local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&s.local), &len) != 0) return std::nullopt;
    return s;
  }
};

// One libsmbclient context: its TCP connections, session and mounted share.
class Conn {
 public:
  ~Conn();

  // The session ends: its sockets are shut down, so the call in progress fails at once, and
  // every later call fails without speaking to the server. From any thread; never blocks.
  void stop();
  bool stopped() const { return stopped_; }
  const std::atomic<bool>& stoppedFlag() const { return stopped_; }

  // The sockets the library opened for this session, once it is set up. Duplicates: the
  // library may close its own at any time, and a number it gave back could be another's.
  void adopt(const std::vector<SessionSocket>& found) {
    std::lock_guard lock(fdMu_);
    for (const auto& s : found)
      sockets_.emplace_back(::fcntl(s.fd, F_DUPFD_CLOEXEC, 0));
    ready = true;
  }

  // Under the library's lock: the context goes, its sockets shut down first so that nothing
  // waits on the server.
  void releaseLocked();

  // Under the library's lock: a request that got no answer within the i/o limit ends the
  // session. libsmbclient would wait the whole limit again for every request still to come on
  // it (the close of each open file among them); the calls of the session's users, and new
  // sessions to the share for one more i/o limit, fail with the same error.
  void stallLocked(const base::Error& why) {
    {
      std::lock_guard lock(stallMu_);
      stall_ = {why, base::Clock::now()};
    }
    stop();
    releaseLocked();
  }
  // The error of a stall less than `within` ago.
  std::optional<base::Error> stalledWithin(std::chrono::milliseconds within) const {
    std::lock_guard lock(stallMu_);
    if (!stall_ || base::Clock::now() - stall_->second >= within) return std::nullopt;
    return stall_->first;
  }
  std::optional<base::Error> stalled() const {
    std::lock_guard lock(stallMu_);
    if (!stall_) return std::nullopt;
    return stall_->first;
  }
  std::string url(const std::string& path) const {
    if (path.empty() || path == ".") return server + "/" + urlEscape(share);
    return server + "/" + urlEscape(share) + "/" + urlEscape(path);
  }

  SMBCCTX* ctx = nullptr;  // under the library's lock
  std::string server;      // "smb://host"
  std::string share;
  std::string user, pass, domain;
  std::string key;
  // Set up: from now on the library may open no connection of its own (see addServer).
  std::atomic<bool> ready{false};
  // It tried to, after the set-up: the server dropped a connection.
  std::atomic<bool> lost{false};
  // A caller's context ended while it held the session between calls: the session may be one
  // whose server stopped answering, so no new caller takes it; those that hold it go on.
  std::atomic<bool> retired{false};

 private:
  std::atomic<bool> stopped_{false};
  std::mutex fdMu_;
  std::vector<base::UniqueFd> sockets_;
  mutable std::mutex stallMu_;
  std::optional<std::pair<base::Error, base::Clock::time_point>> stall_;
};

}  // namespace smb

using smb::Conn;
using smb::SessionSocket;

namespace {

void copyOut(char* dst, int len, const std::string& s) {
  if (len <= 0) return;
  std::snprintf(dst, static_cast<std::size_t>(len), "%s", s.c_str());
}

void authData(SMBCCTX* c, const char*, const char*, char* wg, int wglen, char* un, int unlen,
              char* pw, int pwlen) {
  auto* conn = static_cast<Conn*>(smbc_getOptionUserData(c));
  if (conn == nullptr) return;
  copyOut(wg, wglen, conn->domain);
  copyOut(un, unlen, conn->user);
  copyOut(pw, pwlen, conn->pass);
}

// libsmbclient is not safe for two threads at once, even on contexts of their own. This build
// carries no thread functions (smbc_thread_posix() is declared, not defined), so every thread
// shares one talloc stack frame: sessions to two servers from threads of their own aborted
// within a second ("talloc: access after free"). With thread functions handed to the Samba
// libraries by hand that stress test passed, also under ThreadSanitizer, but helgrind, which sees
// into the libraries, found them sharing one iconv handle per character set across threads
// (iconv() on it from two session set-ups at once) and writing their global parameters in
// smbc_new_context() while other threads read them. So every library call of the process holds
// `calls`; a call that waits on a server that stopped answering is ended by its caller's
// context, the shutdown or the i/o limit, which shut that session's sockets down under it.
class Library {
 public:
  static Library& get() {
    static auto* lib = new Library();  // never destroyed: sessions may outlive main
    return *lib;
  }
  WaitLock calls;
  // The library's own cache insertion, which addServer calls during a session's set-up.
  std::atomic<smbc_add_cached_srv_fn> addCached{nullptr};
};

// Every connection the library opens goes through here. During the set-up these are the
// session's sockets, which the set-up finds and keeps; after it, a new one (the library's
// reconnect once the server dropped one) would be a socket no cancel could reach, so it is
// refused and the session counts as lost.
int addServer(SMBCCTX* c, SMBCSRV* srv, const char* server, const char* share,
              const char* workgroup, const char* user) {
  auto* conn = static_cast<Conn*>(smbc_getOptionUserData(c));
  if (conn != nullptr && conn->ready) {
    conn->lost = true;
    return 1;
  }
  return Library::get().addCached.load()(c, srv, server, share, workgroup, user);
}

}  // namespace

Conn::~Conn() {
  if (ctx == nullptr) return;
  stop();
  // Its sockets are shut down: a call in progress on another session is the only wait here.
  Library& lib = Library::get();
  if (!lib.calls.lock(base::Context::background())) return;
  releaseLocked();
  lib.calls.unlock();
}

void Conn::stop() {
  stopped_ = true;
  {
    std::lock_guard lock(fdMu_);
    for (const auto& fd : sockets_)
      ::shutdown(fd.get(), SHUT_RDWR);
  }
  Library::get().calls.wake();
}

void Conn::releaseLocked() {
  if (ctx == nullptr) return;
  stop();
  base::SigpipeGuard pipe;
  smbc_free_context(std::exchange(ctx, nullptr), 1);
}

namespace {

// The process's sockets connected to peer.
std::vector<SessionSocket> socketsTo(const sockaddr_storage& peer) {
  std::vector<SessionSocket> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(entry.path().filename().c_str());
    if (auto s = SessionSocket::at(fd); s && SessionSocket::sameEnd(s->peer, peer))
      out.push_back(*s);
  }
  return out;
}

// The sockets to peer that are not in before.
std::vector<SessionSocket> newSockets(const sockaddr_storage& peer,
                                      const std::vector<SessionSocket>& before) {
  std::vector<SessionSocket> out;
  for (const auto& s : socketsTo(peer)) {
    bool old = std::any_of(before.begin(), before.end(), [&](const SessionSocket& b) {
      return b.fd == s.fd && SessionSocket::sameEnd(b.local, s.local);
    });
    if (!old) out.push_back(s);
  }
  return out;
}

// One caller's use of a session (an operation, or an open file while it is open). Its library
// calls hold the library's lock; when the caller's context ends while one of them waits on the
// server, the session is stopped under it (the session may serve others, who then connect
// again, as with every stopped session), and when it ends between calls the session is retired.
class Use {
 public:
  Use(std::shared_ptr<Conn> c, const base::Context& ctx) : conn_(std::move(c)), ctx_(ctx) {
    watch_ = ctx_.onDone([this] {
      if (inCall_)
        conn_->stop();
      else
        conn_->retired = true;
    });
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  // The library's lock for one or more calls on the session.
  class Call {
   public:
    explicit Call(Use& u) : use_(u) {}
    Call(Call&& o) noexcept
        : use_(o.use_), held_(std::exchange(o.held_, false)), pipe_(std::move(o.pipe_)) {}
    ~Call() {
      if (!held_) return;
      use_.inCall_ = false;
      // A session stopped under the call is let go under its lock: the calls that follow
      // fail at once instead of speaking to a socket that was shut down.
      if (use_.conn_->stopped()) use_.conn_->releaseLocked();
      Library::get().calls.unlock();
    }

   private:
    friend class Use;  // marks the call held once the lock is taken
    Use& use_;
    bool held_ = false;
    // The library writes with writev(2), also to a socket shut down under it.
    std::unique_ptr<base::SigpipeGuard> pipe_ = std::make_unique<base::SigpipeGuard>();
  };

  // The lock, waited for while the caller's context lives; fails when the session ended.
  base::Result<Call> lock() {
    Call call(*this);
    if (!Library::get().calls.lock(ctx_, &conn_->stoppedFlag())) {
      VN_TRY(ctx_.err());
      return std::unexpected(ended());
    }
    call.held_ = true;
    inCall_ = true;
    VN_TRY(ctx_.err());  // after inCall_: a context that ends from here stops the session
    VN_TRY(live());
    return call;
  }

  // Under the lock: the context, unless the session ended.
  base::Result<SMBCCTX*> live() const {
    if (conn_->ctx != nullptr && !conn_->stopped()) return conn_->ctx;
    return std::unexpected(ended());
  }

  // Under the lock: the error of a failed call, err its errno. The caller's own end says why
  // when it stopped the session; a request without an answer within the i/o limit ends it.
  base::Error failed(int err) {
    if (auto done = ctx_.err(); !done) return done.error();
    if (conn_->lost) {
      conn_->stop();
      return base::Error(closedText, base::ErrorKind::Closed);
    }
    if (conn_->stopped()) return ended();
    base::Error e = lastError(err);
    if (err == ETIMEDOUT) conn_->stallLocked(e);
    return e;
  }

  Conn& conn() const { return *conn_; }

 private:
  base::Error ended() const {
    if (auto why = conn_->stalled()) return *why;
    return base::Error(closedText, base::ErrorKind::Closed);
  }

  std::shared_ptr<Conn> conn_;
  base::Context ctx_;
  std::atomic<bool> inCall_{false};
  base::DoneRegistration watch_;  // destroyed first: its callback uses the members above
};

base::Result<struct stat> statLocked(Use& u, SMBCCTX* ctx, const std::string& path) {
  struct stat st {};
  errno = 0;
  if (smbc_getFunctionStat(ctx)(ctx, u.conn().url(path).c_str(), &st) < 0)
    return std::unexpected(u.failed(errno));
  return st;
}

base::Result<struct stat> statPath(Use& u, const std::string& path) {
  VN_ASSIGN(call, u.lock());
  VN_ASSIGN(ctx, u.live());
  return statLocked(u, ctx, path);
}

// SMB gives times in tenths of a microsecond.
constexpr std::chrono::nanoseconds kTimeUnit{100};

// Unknown (zero) when the clock cannot hold it.
base::SysTime mtimeOf(const struct stat& st) {
  return base::clockTime(std::chrono::seconds(st.st_mtim.tv_sec),
                         std::chrono::nanoseconds(st.st_mtim.tv_nsec))
      .value_or(base::SysTime{});
}

base::Result<std::vector<FileInfo>> listDir(Use& u, const std::string& path) {
  VN_ASSIGN(call, u.lock());
  VN_ASSIGN(ctx, u.live());
  errno = 0;
  SMBCFILE* d = smbc_getFunctionOpendir(ctx)(ctx, u.conn().url(path).c_str());
  if (d == nullptr) return std::unexpected(u.failed(errno));
  std::vector<FileInfo> out;
  auto next = smbc_getFunctionReaddirPlus2(ctx);
  for (;;) {
    struct stat st {};
    const libsmb_file_info* e = next(ctx, d, &st);
    if (e == nullptr) break;
    std::string name = e->name == nullptr ? "" : e->name;
    if (name.empty() || name == "." || name == "..") continue;
    out.push_back(FileInfo{std::move(name), static_cast<std::int64_t>(st.st_size), mtimeOf(st),
                           S_ISDIR(st.st_mode), kTimeUnit});
  }
  smbc_getFunctionClosedir(ctx)(ctx, d);
  // A session stopped under the listing ends it early: its entries are not all there.
  VN_TRY(u.live());
  std::sort(out.begin(), out.end(),
            [](const FileInfo& a, const FileInfo& b) { return a.Path < b.Path; });
  return out;
}

// Under the lock: smbc mkdir's result as an errno value, 0 on success.
int mkdirLocked(Use& u, const std::string& path) {
  auto ctx = u.live();
  if (!ctx) return EPIPE;
  errno = 0;
  if (smbc_getFunctionMkdir(*ctx)(*ctx, u.conn().url(path).c_str(), 0755) == 0) return 0;
  int err = errno == 0 ? EIO : errno;
  (void)u.failed(err);
  return err;
}

// Makes path (relative to the share) and its missing parents.
base::Status mkdirAll(Use& u, const std::string& path) {
  if (path.empty() || path == ".") return {};
  VN_ASSIGN(call, u.lock());
  std::string prefix;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    prefix = path.substr(0, slash);
    start = slash == std::string::npos ? path.size() + 1 : slash + 1;
    VN_ASSIGN(ctx, u.live());
    auto st = statLocked(u, ctx, prefix);
    if (st && S_ISDIR(st->st_mode)) continue;
    if (st) return base::fail(base::errnoError(ENOTDIR, "mkdir " + prefix));
    VN_TRY(u.live());
    int err = mkdirLocked(u, prefix);
    if (err == 0 || err == EEXIST) continue;
    return base::fail(base::errnoError(err, "mkdir " + prefix));
  }
  return {};
}

// A written file's missing folder, whose failures the write ignores: one request when only
// its last level is missing, the walk from the top otherwise.
void makeParent(Use& u, const std::string& path) {
  {
    auto call = u.lock();
    if (!call) return;
    int err = mkdirLocked(u, path);
    if (err == 0 || err == EEXIST) return;
  }
  (void)mkdirAll(u, path);
}

// An open remote file, used by one caller; a session close invalidates the handle, which every
// use checks.
class SmbFile {
 public:
  SmbFile(std::unique_ptr<Use> u, SMBCFILE* f) : use_(std::move(u)), f_(f) {}
  SmbFile(const SmbFile&) = delete;
  ~SmbFile() { (void)close(); }

  base::Result<std::size_t> read(std::span<std::byte> buf) {
    VN_ASSIGN(call, use_->lock());
    VN_ASSIGN(ctx, usable());
    errno = 0;
    ssize_t n = smbc_getFunctionRead(ctx)(ctx, f_, buf.data(), buf.size());
    if (n < 0) return std::unexpected(use_->failed(errno));
    return static_cast<std::size_t>(n);
  }

  base::Status write(std::span<const std::byte> data) {
    VN_ASSIGN(call, use_->lock());
    while (!data.empty()) {
      VN_ASSIGN(ctx, usable());
      errno = 0;
      ssize_t n = smbc_getFunctionWrite(ctx)(ctx, f_, data.data(), data.size());
      if (n <= 0) return std::unexpected(use_->failed(errno));
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

  base::Status seek(std::int64_t offset) {
    VN_ASSIGN(call, use_->lock());
    VN_ASSIGN(ctx, usable());
    if (offset < 0) return base::fail(base::errnoError(EINVAL));
    errno = 0;
    if (smbc_getFunctionLseek(ctx)(ctx, f_, static_cast<off_t>(offset), SEEK_SET) < 0)
      return std::unexpected(use_->failed(errno));
    return {};
  }

  base::Status close() {
    if (f_ == nullptr) return {};
    SMBCFILE* f = std::exchange(f_, nullptr);
    VN_ASSIGN(call, use_->lock());
    VN_ASSIGN(ctx, use_->live());
    errno = 0;
    if (smbc_getFunctionClose(ctx)(ctx, f) < 0) return std::unexpected(use_->failed(errno));
    return {};
  }

 private:
  base::Result<SMBCCTX*> usable() {
    if (f_ == nullptr) return base::fail("file already closed", base::ErrorKind::Closed);
    return use_->live();
  }

  std::unique_ptr<Use> use_;
  SMBCFILE* f_;
};

base::Result<std::unique_ptr<SmbFile>> openFile(std::unique_ptr<Use> u, const std::string& path,
                                                int flags, mode_t mode) {
  VN_ASSIGN(call, u->lock());
  VN_ASSIGN(ctx, u->live());
  errno = 0;
  SMBCFILE* f = smbc_getFunctionOpen(ctx)(ctx, u->conn().url(path).c_str(), flags, mode);
  if (f == nullptr) return std::unexpected(u->failed(errno));
  return std::make_unique<SmbFile>(std::move(u), f);
}

// Each request moves this much where the caller's buffer is smaller: libsmbclient sends one
// request per call (up to the server's maximum) and waits for its answer. A write waits for the
// server's disk as well, so fewer, larger ones keep it busier (a 1 GiB upload: 4 MiB took 15 %
// less time than 1 MiB, 8 MiB no less); reads gained nothing past 1 MiB.
constexpr std::size_t kSmbReadUnit = 1 << 20;
constexpr std::size_t kSmbWriteUnit = 4 << 20;

class SmbReader : public base::ReadCloser {
 public:
  explicit SmbReader(std::unique_ptr<SmbFile> f) : file_(std::move(f)) {}
  base::Result<std::size_t> read(std::span<std::byte> buf) override {
    if (pos_ == have_) {
      if (ended_) return 0;
      if (buf.size() >= kSmbReadUnit) return direct(buf);
      VN_TRY(fill());
    }
    std::size_t n = std::min(buf.size(), have_ - pos_);
    std::memcpy(buf.data(), buf_->data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Status close() override { return file_->close(); }

 private:
  // A read answers fewer bytes than asked for only at the end of the file, so the request
  // that would only say so is saved. Nothing asks for the size first: a request that reaches
  // past the end costs no more than one that stops there, and the file is read to the end it
  // has when the reading gets there.
  base::Result<std::size_t> direct(std::span<std::byte> buf) {
    auto n = file_->read(buf);
    if (!n) return n;
    if (*n < buf.size()) ended_ = true;
    return n;
  }
  base::Status fill() {
    if (!buf_) buf_.emplace(kSmbReadUnit);
    auto n = direct(buf_->span());
    if (!n) return std::unexpected(n.error());
    pos_ = 0;
    have_ = *n;
    return {};
  }

  std::unique_ptr<SmbFile> file_;
  std::optional<base::IoBuffer> buf_;
  std::size_t pos_ = 0, have_ = 0;
  bool ended_ = false;
};

// Copies src into f, each request filled as far as src allows before it goes.
base::Status copyInto(SmbFile& f, base::Reader& src) {
  base::IoBuffer buf(kSmbWriteUnit);
  for (bool end = false; !end;) {
    std::size_t have = 0;
    while (have < kSmbWriteUnit) {
      auto n = src.read(buf.span().subspan(have));
      if (!n) return std::unexpected(n.error());
      if (*n == 0) {
        end = true;
        break;
      }
      have += *n;
    }
    if (have > 0) VN_TRY(f.write(std::span<const std::byte>(buf.data(), have)));
  }
  return {};
}

// A plain TCP connect first, so an unreachable server gives the dial error and not a session
// error; libsmbclient then makes its own connection.
base::Result<base::UniqueFd> dialTcp(const std::string& host, int port,
                                     std::chrono::milliseconds timeout) {
  std::string addr = fmt::format("{}:{}", host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0)
    return base::failf("dial tcp: lookup {}: no such host ({})", host, ::gai_strerror(rc));
  base::Error last("dial tcp " + addr + ": no address");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    base::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
      last = base::errnoError(errno, "dial tcp " + addr + ": socket");
      continue;
    }
    int err = 0;
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        pollfd p{fd.get(), POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
        socklen_t len = sizeof err;
        if (n == 0)
          err = ETIMEDOUT;
        else if (n < 0 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0)
          err = errno;
      }
    }
    if (err == 0) {
      ::freeaddrinfo(res);
      return fd;
    }
    last = err == ETIMEDOUT ? base::Error("dial tcp " + addr + ": i/o timeout")
                            : base::errnoError(err, "dial tcp " + addr + ": connect");
  }
  ::freeaddrinfo(res);
  return std::unexpected(last);
}

// An SMB2 NEGOTIATE request (dialects 2.0.2 to 3.0.2) in its NetBIOS session frame.
std::string negotiateRequest() {
  std::string smb(64, '\0');
  smb.replace(0, 4, "\xfeSMB");
  smb[4] = 64;  // header size
  smb[14] = 1;  // credits asked for
  std::string body(36, '\0');
  body[0] = 36;  // body size
  body[2] = 4;   // dialect count
  body[4] = 1;   // signing enabled
  for (std::uint16_t dialect : {0x0202, 0x0210, 0x0300, 0x0302}) {
    body += static_cast<char>(dialect & 0xff);
    body += static_cast<char>(dialect >> 8);
  }
  std::string msg = smb + body;
  std::string frame(4, '\0');
  frame[2] = static_cast<char>(msg.size() >> 8);
  frame[3] = static_cast<char>(msg.size() & 0xff);
  return frame + msg;
}

// Waits until fd is ready for events, ctx ends or the time-out passes.
base::Status awaitReady(const base::Context& ctx, int fd, short events,
                        base::Clock::time_point until) {
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return std::unexpected(base::errnoError(errno, "eventfd"));
  auto done = ctx.onDone([w = wake.get()] {
    std::uint64_t one = 1;
    (void)!::write(w, &one, sizeof one);
  });
  for (;;) {
    VN_TRY(ctx.err());
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - base::Clock::now());
    if (left.count() <= 0) return base::fail("negotiate: connection timed out");
    pollfd p[2] = {{fd, events, 0}, {wake.get(), POLLIN, 0}};
    int n = ::poll(p, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::errnoError(errno, "poll"));
    if (p[0].revents != 0) return {};
  }
}

// Before libsmbclient (which waits on its own time-out) sets up a session, the server must
// answer a NEGOTIATE here, within the connect limit and the caller's context: a server that
// accepts and never speaks fails as a connection that timed out.
base::Status negotiate(const base::Context& ctx, int fd, std::chrono::milliseconds timeout) {
  auto until = base::Clock::now() + timeout;
  std::string req = negotiateRequest();
  std::size_t sent = 0;
  while (sent < req.size()) {
    VN_TRY(awaitReady(ctx, fd, POLLOUT, until));
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return std::unexpected(base::errnoError(errno, "negotiate"));
    sent += static_cast<std::size_t>(n);
  }
  for (;;) {
    VN_TRY(awaitReady(ctx, fd, POLLIN, until));
    char reply[64];
    ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return std::unexpected(base::errnoError(errno, "negotiate"));
    if (n == 0) return base::fail("negotiate: unexpected eof");
    return {};
  }
}

// Under the library's lock: a configured, initialised context for c.
base::Status newContext(Conn& c, int port, const SMBOptions& o) {
  SMBCCTX* ctx = smbc_new_context();
  if (ctx == nullptr) return std::unexpected(lastError(errno));
  auto& addCached = Library::get().addCached;
  if (addCached.load() == nullptr) addCached = smbc_getFunctionAddCachedServer(ctx);
  smbc_setOptionUserData(ctx, &c);
  smbc_setFunctionAuthDataWithContext(ctx, authData);
  smbc_setFunctionAddCachedServer(ctx, addServer);
  smbc_setOptionNoAutoAnonymousLogin(ctx, 1);
  smbc_setOptionUseKerberos(ctx, 0);
  smbc_setOptionFallbackAfterKerberos(ctx, 0);
  smbc_setOptionUseCCache(ctx, 0);
  smbc_setPort(ctx, static_cast<std::uint16_t>(port));
  smbc_setTimeout(ctx, static_cast<int>(o.ioTimeout.count()));
  smbc_setDebug(ctx, 0);
  errno = 0;
  if (smbc_init_context(ctx) == nullptr) {
    int err = errno;
    smbc_free_context(ctx, 0);
    return base::fail(lastError(err).wrap("init client"));
  }
  if (const auto& file = clientConfig().file(); !file.empty())
    smbc_setConfiguration(ctx, file.c_str());
  c.ctx = ctx;
  return {};
}

// Authenticates by listing the server's shares.
base::Status openSession(Conn& c) {
  errno = 0;
  SMBCFILE* d = smbc_getFunctionOpendir(c.ctx)(c.ctx, (c.server + "/").c_str());
  if (d == nullptr) {
    int err = errno;
    if (err == EACCES || err == EPERM) return base::fail(lastError(err).wrap("logon failure"));
    if (err != ENOENT && err != ENODEV && err != EINVAL) return base::fail(lastError(err));
    return {};  // listing refused for another reason: the share step tells more
  }
  smbc_getFunctionClosedir(c.ctx)(c.ctx, d);
  return {};
}

// Mounts the share: the attributes of its root.
base::Status mountShare(Conn& c) {
  struct stat st {};
  errno = 0;
  if (smbc_getFunctionStat(c.ctx)(c.ctx, c.url("").c_str(), &st) < 0)
    return base::fail(lastError(errno));
  return {};
}

base::Status walk(const base::Context& ctx, Use& u, const std::string& dir, const std::string& rel,
                  Listing& out) {
  VN_TRY(ctx.err());
  VN_TRY(WalkBounds::checkDepth(rel));
  auto entries = listDir(u, dir);
  if (!entries) {
    // A session that ended fails the listing; a folder that cannot be read is skipped.
    if (u.conn().stopped() || ctx.done()) return std::unexpected(entries.error());
    skipUnreadableFolder(out, rel, entries.error().wrapf("readdir {}", base::quote(dir)));
    return {};
  }
  for (auto& e : *entries) {
    VN_TRY(ctx.err());
    std::string child = rel.empty() ? e.Path : rel + "/" + e.Path;
    if (e.IsDir) {
      VN_TRY(walk(ctx, u, smbJoin(dir, e.Path), child, out));
      continue;
    }
    addListedFile(out, FileInfo{std::move(child), e.Size, e.ModTime, false, e.ModTimeUnit});
  }
  return {};
}

// Sets up c's session on a context of its own, under the library's lock (waited for while ctx
// lives); when ctx ends meanwhile, the set-up's sockets are shut down under it.
base::Status setUp(const base::Context& ctx, Conn& c, const sockaddr_storage& peer, int port,
                   const SMBOptions& o, const std::string& addr, const std::string& share) {
  Library& lib = Library::get();
  if (!lib.calls.lock(ctx)) return std::unexpected(ctx.err().error().wrap("SMB session " + addr));
  base::SigpipeGuard pipe;
  // Under the lock no other session opens a socket: those new to the server are this one's.
  const auto before = socketsTo(peer);
  auto cutSetUp = [&] {
    for (const auto& s : newSockets(peer, before))
      ::shutdown(s.fd, SHUT_RDWR);
  };
  base::Status st = [&]() -> base::Status {
    auto cut = ctx.onDone(cutSetUp);
    VN_TRY_WRAP(ctx.err(), "SMB session " + addr);
    VN_TRY_WRAP(newContext(c, port, o), "SMB session " + addr);
    VN_TRY_WRAP(openSession(c), "SMB session " + addr);
    VN_TRY_WRAP(ctx.err(), "SMB session " + addr);
    if (auto mounted = mountShare(c); !mounted)
      return std::unexpected(mounted.error().wrapf("SMB mount {}", base::quote(share)));
    return ctx.err();
  }();
  if (st) {
    c.adopt(newSockets(peer, before));
  } else {
    if (auto done = ctx.err(); !done)
      st = std::unexpected(done.error().wrap("SMB session " + addr));
    cutSetUp();
    c.releaseLocked();
  }
  lib.calls.unlock();
  return st;
}

}  // namespace

SMBPath smbParsePath(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  auto first = p.find_first_not_of('/');
  if (first == std::string::npos) return {};
  auto last = p.find_last_not_of('/');
  p = p.substr(first, last - first + 1);
  auto slash = p.find('/');
  if (slash == std::string::npos) return {p, ""};
  return {p.substr(0, slash), p.substr(slash + 1)};
}

std::string smbRoot(const std::string& sub) {
  return sub.empty() ? "." : sub;
}

std::string smbJoin(const std::string& sub, const std::string& rel) {
  if (sub.empty() || sub == ".") return rel;
  if (rel.empty() || rel == ".") return sub;
  return sub + "/" + rel;
}

base::Result<std::string> smbResolve(const std::string& sub, const std::string& rel) {
  std::string r = rel;
  std::replace(r.begin(), r.end(), '\\', '/');
  std::string_view v = r;
  while (v.starts_with('/'))
    v.remove_prefix(1);
  std::string cleaned = base::cleanPath(v);
  if (cleaned == ".." || cleaned.starts_with("../"))
    return base::fail("invalid path: path escapes base directory");
  return smbJoin(sub, cleaned == "." ? "" : cleaned);
}

std::string smbConnKey(const Endpoint& ep) {
  return visibleKey(ep, smbParsePath(ep.Path).share) + "#" + credentialDigest(ep);
}

std::shared_ptr<Handler> NewSMB(SMBOptions opts) {
  return std::make_shared<SMB>(opts);
}

std::shared_ptr<Handler> NewSMB() {
  return NewSMB(SMBOptions{});
}

SMB::SMB(SMBOptions opts) : opts_(opts) {}

SMB::~SMB() {
  (void)Close();
}

base::Result<std::shared_ptr<Conn>> SMB::connect(const base::Context& ctx, const Endpoint& ep,
                                                 bool probe) {
  VN_TRY(ctx.err());
  VN_TRY(checkSentFields(ep));
  SMBPath parsed = smbParsePath(ep.Path);
  std::string key = smbConnKey(ep);
  int port = portOf(ep);
  std::string addr = fmt::format("{}:{}", ep.Host, port);
  std::shared_ptr<Conn> cached;
  {
    std::lock_guard lock(mu_);
    if (auto it = conns_.find(key); it != conns_.end()) cached = it->second;
  }
  if (cached) {
    // Calls after a stall fail at once rather than each waiting on a new session; a connection
    // test tries one.
    auto stalled = [&]() -> std::optional<base::Error> {
      auto stall = probe ? std::nullopt : cached->stalledWithin(opts_.ioTimeout);
      if (!stall) return std::nullopt;
      return stall->wrap("SMB session " + addr);
    };
    if (auto stall = stalled()) return std::unexpected(*stall);
    // The share root rather than the sub-path: a missing folder must not look like a dead
    // session and cost a reconnect on every call.
    const bool usable = !cached->stopped() && !cached->retired;
    if (usable) {
      Use check(cached, ctx);
      if (statPath(check, "")) return cached;
      VN_TRY(ctx.err());
      if (auto stall = stalled()) return std::unexpected(*stall);
      log::warn().str("key", cached->key).msg("SMB: cached connection dead, reconnecting");
    }
    {
      std::lock_guard lock(mu_);
      if (auto it = conns_.find(key); it != conns_.end() && it->second == cached) conns_.erase(it);
    }
    if (usable) cached->stop();
  }

  sockaddr_storage peer{};
  {
    auto tcp = dialTcp(ep.Host, port, opts_.connectTimeout);
    if (!tcp) return std::unexpected(tcp.error().wrap("SMB dial " + addr));
    VN_TRY_WRAP(negotiate(ctx, tcp->get(), opts_.connectTimeout), "SMB session " + addr);
    if (auto s = SessionSocket::at(tcp->get())) peer = s->peer;
  }

  auto conn = std::make_shared<Conn>();
  conn->server = "smb://" + ep.Host;
  conn->share = parsed.share;
  conn->user = ep.User;
  conn->pass = ep.Pass;
  conn->domain = ep.Domain.empty() ? "WORKGROUP" : ep.Domain;
  conn->key = visibleKey(ep, parsed.share);
  VN_TRY(setUp(ctx, *conn, peer, port, opts_, addr, parsed.share));
  {
    std::lock_guard lock(mu_);
    conns_[key] = conn;
    ++connects_;
  }
  log::debug().str("key", conn->key).msg("SMB: connected");
  return conn;
}

std::size_t SMB::cachedSessions() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

std::uint64_t SMB::connects() const {
  std::lock_guard lock(mu_);
  return connects_;
}

base::Status SMB::Close() {
  std::lock_guard lock(mu_);
  // Stopped, not waited for: a call in progress on a stalled server fails at once, and each
  // context goes with the last of its users.
  for (auto& [key, conn] : conns_)
    conn->stop();
  conns_.clear();
  return {};
}

base::Status SMB::TestConnection(const base::Context& ctx, const Endpoint& ep) {
  VN_ASSIGN(conn, connect(ctx, ep, true));
  Use u(conn, ctx);
  std::string root = smbRoot(smbParsePath(ep.Path).sub);
  auto st = statPath(u, root);
  if (!st) return std::unexpected(st.error().wrapf("stat {}", base::quote(root)));
  if (!S_ISDIR(st->st_mode)) return base::failf("{} is not a directory", base::quote(root));
  return {};
}

base::Result<Listing> SMB::ListFiles(const base::Context& ctx, const Endpoint& ep) {
  VN_ASSIGN(conn, connect(ctx, ep));
  Use u(conn, ctx);
  Listing out;
  VN_TRY(walk(ctx, u, smbRoot(smbParsePath(ep.Path).sub), "", out));
  return out;
}

base::Result<std::vector<FileInfo>> SMB::ReadDir(const base::Context& ctx, const Endpoint& ep,
                                                 const std::string& dir) {
  VN_ASSIGN(conn, connect(ctx, ep));
  VN_ASSIGN(path, smbResolve(smbParsePath(ep.Path).sub, dir));
  Use u(conn, ctx);
  return listDir(u, path.empty() ? "." : path);
}

base::Result<ReaderPtr> SMB::ReadFile(const base::Context& ctx, const Endpoint& ep,
                                      const std::string& path) {
  VN_ASSIGN(conn, connect(ctx, ep));
  VN_ASSIGN(full, smbResolve(smbParsePath(ep.Path).sub, path));
  auto f = openFile(std::make_unique<Use>(conn, ctx), full, O_RDONLY, 0);
  if (!f) return std::unexpected(f.error().wrapf("SMB open {}", base::quote(full)));
  return std::make_unique<SmbReader>(std::move(*f));
}

base::Result<ReaderPtr> SMB::ReadFileAt(const base::Context& ctx, const Endpoint& ep,
                                        const std::string& path, std::int64_t offset) {
  VN_ASSIGN(conn, connect(ctx, ep));
  VN_ASSIGN(full, smbResolve(smbParsePath(ep.Path).sub, path));
  auto f = openFile(std::make_unique<Use>(conn, ctx), full, O_RDONLY, 0);
  if (!f) return std::unexpected(f.error().wrapf("SMB open {}", base::quote(full)));
  if (auto sought = (*f)->seek(offset); !sought) {
    (void)(*f)->close();
    return std::unexpected(sought.error().wrapf("SMB seek {} to {}", path, offset));
  }
  return std::make_unique<SmbReader>(std::move(*f));
}

base::Status SMB::writeAt(const base::Context& ctx, const Endpoint& ep, const std::string& path,
                          base::Reader& src, std::int64_t offset, bool truncate) {
  VN_ASSIGN(conn, connect(ctx, ep));
  VN_ASSIGN(full, smbResolve(smbParsePath(ep.Path).sub, path));
  std::string parent = base::dirName(full);
  int flags = truncate ? (O_RDWR | O_CREAT | O_TRUNC) : (O_WRONLY | O_CREAT);
  mode_t mode = truncate ? 0666 : 0644;
  // The folder is made when the open finds it missing: where it is there, as for every file of
  // a folder but its first, that saves a request per file.
  auto f = openFile(std::make_unique<Use>(conn, ctx), full, flags, mode);
  if (!f && f.error().kind() == base::ErrorKind::NotExist && !parent.empty() && parent != ".") {
    Use u(conn, ctx);
    makeParent(u, parent);
    f = openFile(std::make_unique<Use>(conn, ctx), full, flags, mode);
  }
  if (!f) {
    std::string step = truncate ? fmt::format("SMB create {}", base::quote(full))
                                : fmt::format("SMB open {} for write", base::quote(full));
    return std::unexpected(f.error().wrap(step));
  }
  if (!truncate) {
    if (auto sought = (*f)->seek(offset); !sought) {
      (void)(*f)->close();
      return std::unexpected(sought.error().wrapf("SMB seek to {}", offset));
    }
  }
  auto copied = copyInto(**f, src);
  auto closed = (*f)->close();
  if (!copied) return std::unexpected(copied.error());
  // A failed close can lose the last bytes written: report it.
  if (!closed) return std::unexpected(closed.error().wrapf("SMB close {}", base::quote(full)));
  return {};
}

base::Status SMB::WriteFile(const base::Context& ctx, const Endpoint& ep, const std::string& path,
                            base::Reader& src, std::int64_t) {
  return writeAt(ctx, ep, path, src, 0, true);
}

base::Status SMB::WriteFileAt(const base::Context& ctx, const Endpoint& ep, const std::string& path,
                              base::Reader& src, std::int64_t offset, std::int64_t) {
  return writeAt(ctx, ep, path, src, offset, false);
}

base::Status SMB::MkdirAll(const base::Context& ctx, const Endpoint& ep, const std::string& path) {
  VN_ASSIGN(conn, connect(ctx, ep));
  VN_ASSIGN(full, smbResolve(smbParsePath(ep.Path).sub, path));
  Use u(conn, ctx);
  return mkdirAll(u, full);
}

base::Status SMB::DeleteFile(const base::Context& ctx, const Endpoint& ep,
                             const std::string& path) {
  VN_ASSIGN(conn, connect(ctx, ep));
  VN_ASSIGN(full, smbResolve(smbParsePath(ep.Path).sub, path));
  if (full.empty()) return base::fail("invalid path: refusing to remove the base directory");
  Use u(conn, ctx);
  VN_ASSIGN(call, u.lock());
  VN_ASSIGN(first, u.live());
  // unlink reports success on a folder and leaves it, so the kind decides the call.
  auto st = statLocked(u, first, full);
  if (!st) return std::unexpected(st.error().wrapf("remove {}", full));
  VN_ASSIGN(c, u.live());
  std::string url = u.conn().url(full);
  errno = 0;
  int rc = S_ISDIR(st->st_mode) ? smbc_getFunctionRmdir(c)(c, url.c_str())
                                : smbc_getFunctionUnlink(c)(c, url.c_str());
  if (rc < 0) return base::fail(u.failed(errno).wrapf("remove {}", full));
  return {};
}

base::Result<std::int64_t> SMB::FileSize(const base::Context& ctx, const Endpoint& ep,
                                         const std::string& path) {
  VN_ASSIGN(conn, connect(ctx, ep));
  auto full = smbResolve(smbParsePath(ep.Path).sub, path);
  if (!full) return std::int64_t{0};
  Use u(conn, ctx);
  auto st = statPath(u, *full);
  return st ? static_cast<std::int64_t>(st->st_size) : 0;
}

base::Result<std::optional<FileState>> SMB::StatFile(const base::Context& ctx, const Endpoint& ep,
                                                     const std::string& path) {
  VN_ASSIGN(conn, connect(ctx, ep));
  VN_ASSIGN(full, smbResolve(smbParsePath(ep.Path).sub, path));
  Use u(conn, ctx);
  auto st = statPath(u, full);
  if (st)
    return FileState{.Size = static_cast<std::int64_t>(st->st_size),
                     .ModTime = mtimeOf(*st),
                     .ModTimeUnit = kTimeUnit};
  if (st.error().is(base::ErrorKind::NotExist)) return std::nullopt;
  return std::unexpected(st.error().wrapf("stat {}", full));
}

}  // namespace varnel::protocol
