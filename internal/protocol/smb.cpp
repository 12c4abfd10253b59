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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "internal/base/io_buffer.hpp"
#include "internal/base/random.hpp"
#include "internal/base/slashpath.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/unique_fd.hpp"
#include "internal/log/log.hpp"
#include "internal/protocol/relpath.hpp"

namespace varnel::protocol {

namespace {

// libsmbclient keeps process-wide state and is not thread-safe even across contexts: every
// smbc_* call in the process holds this lock.
std::timed_mutex& smbcMutex() {
  static std::timed_mutex mu;
  return mu;
}

// The lock, waited for only while ctx lives.
base::Result<std::unique_lock<std::timed_mutex>> lockSmbc(const base::Context& ctx) {
  std::unique_lock lock(smbcMutex(), std::defer_lock);
  while (!lock.try_lock_for(std::chrono::milliseconds(50)))
    VN_TRY(ctx.err());
  VN_TRY(ctx.err());
  return lock;
}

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
  bool stillThere() const {
    auto now = at(fd);
    return now && sameEnd(now->local, local) && sameEnd(now->peer, peer);
  }
};

// One libsmbclient context: its TCP connection, session and mounted share. `ctx` is read and
// changed only under smbcMutex().
class Conn {
 public:
  ~Conn() { close(); }
  void close() {
    std::lock_guard lock(smbcMutex());
    closeLocked();
  }
  void closeLocked() {
    if (ctx != nullptr) smbc_free_context(ctx, 1);
    ctx = nullptr;
  }
  // Under smbcMutex(): a request that got no answer within the i/o limit ends the session.
  // libsmbclient would wait the whole limit again for every request still to come on it (the
  // close of each open file among them), so its sockets are shut down first and those fail at
  // once; the calls of the session's users, and new sessions to the share for one more i/o
  // limit, fail with the same error.
  void stallLocked(const base::Error& why) {
    for (const auto& s : sockets)
      if (s.stillThere()) ::shutdown(s.fd, SHUT_RDWR);
    sockets.clear();
    {
      std::lock_guard lock(stallMu_);
      stall_ = {why, base::Clock::now()};
    }
    closeLocked();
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

  SMBCCTX* ctx = nullptr;
  std::vector<SessionSocket> sockets;  // libsmbclient's, found once the session is up
  std::string server;                  // "smb://host"
  std::string share;
  std::string user, pass, domain;
  std::string key;

 private:
  mutable std::mutex stallMu_;
  std::optional<std::pair<base::Error, base::Clock::time_point>> stall_;
};

}  // namespace smb

using smb::Conn;
using smb::SessionSocket;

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

// Under smbcMutex(): every call checks that the session was not closed meanwhile.
base::Result<SMBCCTX*> live(Conn& c) {
  if (c.ctx != nullptr) return c.ctx;
  if (auto why = c.stalled()) return std::unexpected(*why);
  return base::fail(closedText, base::ErrorKind::Closed);
}

// Under smbcMutex(): the error of a failed call on c's session, which a time-out ends.
base::Error failed(Conn& c, int err) {
  base::Error e = lastError(err);
  if (err == ETIMEDOUT) c.stallLocked(e);
  return e;
}

base::Result<struct stat> statLocked(Conn& c, const std::string& path) {
  auto ctx = live(c);
  if (!ctx) return std::unexpected(ctx.error());
  struct stat st {};
  errno = 0;
  if (smbc_getFunctionStat(*ctx)(*ctx, c.url(path).c_str(), &st) < 0)
    return std::unexpected(failed(c, errno));
  return st;
}

base::Result<struct stat> statPath(Conn& c, const std::string& path) {
  std::lock_guard lock(smbcMutex());
  return statLocked(c, path);
}

// SMB gives times in tenths of a microsecond.
constexpr std::chrono::nanoseconds kTimeUnit{100};

// Unknown (zero) when the clock cannot hold it.
base::SysTime mtimeOf(const struct stat& st) {
  return base::clockTime(std::chrono::seconds(st.st_mtim.tv_sec),
                         std::chrono::nanoseconds(st.st_mtim.tv_nsec))
      .value_or(base::SysTime{});
}

base::Result<std::vector<FileInfo>> listDir(Conn& c, const std::string& path) {
  std::lock_guard lock(smbcMutex());
  auto ctx = live(c);
  if (!ctx) return std::unexpected(ctx.error());
  errno = 0;
  SMBCFILE* d = smbc_getFunctionOpendir(*ctx)(*ctx, c.url(path).c_str());
  if (d == nullptr) return std::unexpected(failed(c, errno));
  std::vector<FileInfo> out;
  auto next = smbc_getFunctionReaddirPlus2(*ctx);
  for (;;) {
    struct stat st {};
    const libsmb_file_info* e = next(*ctx, d, &st);
    if (e == nullptr) break;
    std::string name = e->name == nullptr ? "" : e->name;
    if (name.empty() || name == "." || name == "..") continue;
    out.push_back(FileInfo{std::move(name), static_cast<std::int64_t>(st.st_size), mtimeOf(st),
                           S_ISDIR(st.st_mode), kTimeUnit});
  }
  smbc_getFunctionClosedir (*ctx)(*ctx, d);
  std::sort(out.begin(), out.end(),
            [](const FileInfo& a, const FileInfo& b) { return a.Path < b.Path; });
  return out;
}

// Under smbcMutex(): smbc mkdir's result as an errno value, 0 on success.
int mkdirLocked(Conn& c, const std::string& path) {
  auto ctx = live(c);
  if (!ctx) return EPIPE;
  errno = 0;
  if (smbc_getFunctionMkdir(*ctx)(*ctx, c.url(path).c_str(), 0755) == 0) return 0;
  int err = errno == 0 ? EIO : errno;
  (void)failed(c, err);
  return err;
}

// Makes path (relative to the share) and its missing parents.
base::Status mkdirAll(Conn& c, const std::string& path) {
  if (path.empty() || path == ".") return {};
  std::lock_guard lock(smbcMutex());
  // Most often the whole path is there already: one query instead of one per level.
  if (auto whole = statLocked(c, path); whole && S_ISDIR(whole->st_mode)) return {};
  std::string prefix;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    prefix = path.substr(0, slash);
    start = slash == std::string::npos ? path.size() + 1 : slash + 1;
    auto st = statLocked(c, prefix);
    if (st && S_ISDIR(st->st_mode)) continue;
    if (st) return base::fail(base::errnoError(ENOTDIR, "mkdir " + prefix));
    if (auto ok = live(c); !ok) return std::unexpected(ok.error());
    int err = mkdirLocked(c, prefix);
    if (err == 0 || err == EEXIST) continue;
    return base::fail(base::errnoError(err, "mkdir " + prefix));
  }
  return {};
}

// A written file's missing folder, whose failures the write ignores: one request when only
// its last level is missing, the walk from the top otherwise.
void makeParent(Conn& c, const std::string& path) {
  {
    std::lock_guard lock(smbcMutex());
    int err = mkdirLocked(c, path);
    if (err == 0 || err == EEXIST) return;
  }
  (void)mkdirAll(c, path);
}

// An open remote file; a session close invalidates the handle, which every use checks.
class SmbFile {
 public:
  SmbFile(std::shared_ptr<Conn> c, SMBCFILE* f) : conn_(std::move(c)), f_(f) {}
  SmbFile(const SmbFile&) = delete;
  ~SmbFile() { (void)close(); }

  base::Result<std::size_t> read(std::span<std::byte> buf) {
    std::lock_guard lock(smbcMutex());
    auto ctx = usable();
    if (!ctx) return std::unexpected(ctx.error());
    errno = 0;
    ssize_t n = smbc_getFunctionRead(*ctx)(*ctx, f_, buf.data(), buf.size());
    if (n < 0) return std::unexpected(failed(*conn_, errno));
    return static_cast<std::size_t>(n);
  }

  base::Status write(std::span<const std::byte> data) {
    std::lock_guard lock(smbcMutex());
    while (!data.empty()) {
      auto ctx = usable();
      if (!ctx) return std::unexpected(ctx.error());
      errno = 0;
      ssize_t n = smbc_getFunctionWrite(*ctx)(*ctx, f_, data.data(), data.size());
      if (n <= 0) return std::unexpected(failed(*conn_, errno));
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

  base::Status seek(std::int64_t offset) {
    std::lock_guard lock(smbcMutex());
    auto ctx = usable();
    if (!ctx) return std::unexpected(ctx.error());
    if (offset < 0) return base::fail(base::errnoError(EINVAL));
    errno = 0;
    if (smbc_getFunctionLseek(*ctx)(*ctx, f_, static_cast<off_t>(offset), SEEK_SET) < 0)
      return std::unexpected(failed(*conn_, errno));
    return {};
  }

  base::Status close() {
    std::lock_guard lock(smbcMutex());
    if (f_ == nullptr) return {};
    SMBCFILE* f = std::exchange(f_, nullptr);
    auto ctx = live(*conn_);
    if (!ctx) return std::unexpected(ctx.error());
    errno = 0;
    if (smbc_getFunctionClose(*ctx)(*ctx, f) < 0) return std::unexpected(failed(*conn_, errno));
    return {};
  }

 private:
  base::Result<SMBCCTX*> usable() {
    if (f_ == nullptr) return base::fail("file already closed", base::ErrorKind::Closed);
    return live(*conn_);
  }

  std::shared_ptr<Conn> conn_;
  SMBCFILE* f_;
};

base::Result<std::unique_ptr<SmbFile>> openFile(const std::shared_ptr<Conn>& c,
                                                const std::string& path, int flags, mode_t mode) {
  std::lock_guard lock(smbcMutex());
  auto ctx = live(*c);
  if (!ctx) return std::unexpected(ctx.error());
  errno = 0;
  SMBCFILE* f = smbc_getFunctionOpen(*ctx)(*ctx, c->url(path).c_str(), flags, mode);
  if (f == nullptr) return std::unexpected(failed(*c, errno));
  return std::make_unique<SmbFile>(c, f);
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
                        std::chrono::milliseconds timeout) {
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return std::unexpected(base::errnoError(errno, "eventfd"));
  auto done = ctx.onDone([w = wake.get()] {
    std::uint64_t one = 1;
    (void)!::write(w, &one, sizeof one);
  });
  auto until = base::Clock::now() + timeout;
  for (;;) {
    VN_TRY(ctx.err());
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - base::Clock::now());
    if (left.count() <= 0) return base::fail("negotiate: i/o timeout");
    pollfd p[2] = {{fd, events, 0}, {wake.get(), POLLIN, 0}};
    int n = ::poll(p, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::errnoError(errno, "poll"));
    if (p[0].revents != 0) return {};
  }
}

// Before libsmbclient (which waits under the process-wide lock, on its own time-out) sets up
// a session, the server must answer a NEGOTIATE here, where the caller's context is observed
// and no lock is held: a server that accepts and never speaks holds up nobody else.
base::Status negotiate(const base::Context& ctx, int fd, std::chrono::milliseconds timeout) {
  std::string req = negotiateRequest();
  std::size_t sent = 0;
  while (sent < req.size()) {
    VN_TRY(awaitReady(ctx, fd, POLLOUT, timeout));
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return std::unexpected(base::errnoError(errno, "negotiate"));
    sent += static_cast<std::size_t>(n);
  }
  for (;;) {
    VN_TRY(awaitReady(ctx, fd, POLLIN, timeout));
    char reply[64];
    ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return std::unexpected(base::errnoError(errno, "negotiate"));
    if (n == 0) return base::fail("negotiate: unexpected eof");
    return {};
  }
}

// Under smbcMutex(): a configured, initialised context for c.
base::Status newContext(Conn& c, int port, const SMBOptions& o) {
  SMBCCTX* ctx = smbc_new_context();
  if (ctx == nullptr) return std::unexpected(lastError(errno));
  smbc_setOptionUserData(ctx, &c);
  smbc_setFunctionAuthDataWithContext(ctx, authData);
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

// Under smbcMutex(): authenticates by listing the server's shares.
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

base::Status walk(const base::Context& ctx, Conn& c, const std::string& dir, const std::string& rel,
                  Listing& out) {
  VN_TRY(ctx.err());
  VN_TRY(WalkBounds::checkDepth(rel));
  auto entries = listDir(c, dir);
  if (!entries) {
    skipUnreadableFolder(out, rel, entries.error().wrapf("readdir {}", base::quote(dir)));
    return {};
  }
  for (auto& e : *entries) {
    VN_TRY(ctx.err());
    std::string child = rel.empty() ? e.Path : rel + "/" + e.Path;
    if (e.IsDir) {
      VN_TRY(walk(ctx, c, smbJoin(dir, e.Path), child, out));
      continue;
    }
    addListedFile(out, FileInfo{std::move(child), e.Size, e.ModTime, false, e.ModTimeUnit});
  }
  return {};
}

// Under smbcMutex(): the sockets to peer that are not in before.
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
  VN_TRY(checkSentFields(ep));
  SMBPath parsed = smbParsePath(ep.Path);
  std::string key = smbConnKey(ep);
  int port = portOf(ep);
  std::string addr = fmt::format("{}:{}", ep.Host, port);
  std::shared_ptr<Conn> cached;
  {
    std::lock_guard lock(mu);
    if (auto it = conns.find(key); it != conns.end()) cached = it->second;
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
    if (statPath(*cached, "")) return cached;
    if (auto stall = stalled()) return std::unexpected(*stall);
    log::warn().str("key", cached->key).msg("SMB: cached connection dead, reconnecting");
    {
      std::lock_guard lock(mu);
      if (auto it = conns.find(key); it != conns.end() && it->second == cached) conns.erase(it);
    }
    cached->close();
  }

  sockaddr_storage peer{};
  {
    auto tcp = dialTcp(ep.Host, port, opts_.connectTimeout);
    if (!tcp) return std::unexpected(tcp.error().wrap("SMB dial " + addr));
    VN_TRY_WRAP(negotiate(ctx, tcp->get(), opts_.ioTimeout), "SMB session " + addr);
    if (auto s = SessionSocket::at(tcp->get())) peer = s->peer;
  }

  auto conn = std::make_shared<Conn>();
  conn->server = "smb://" + ep.Host;
  conn->share = parsed.share;
  conn->user = ep.User;
  conn->pass = ep.Pass;
  conn->domain = ep.Domain.empty() ? "WORKGROUP" : ep.Domain;
  conn->key = visibleKey(ep, parsed.share);
  {
    auto lock = lockSmbc(ctx);
    if (!lock) return std::unexpected(lock.error().wrap("SMB session " + addr));
    auto before = socketsTo(peer);
    VN_TRY_WRAP(newContext(*conn, port, opts_), "SMB session " + addr);
    auto session = openSession(*conn);
    if (!session) {
      conn->closeLocked();
      return std::unexpected(session.error().wrap("SMB session " + addr));
    }
    if (auto done = ctx.err(); !done) {
      conn->closeLocked();
      return std::unexpected(done.error().wrap("SMB session " + addr));
    }
    auto mounted = statLocked(*conn, "");
    if (!mounted) {
      conn->closeLocked();
      return std::unexpected(mounted.error().wrapf("SMB mount {}", base::quote(parsed.share)));
    }
    conn->sockets = newSockets(peer, before);
  }
  {
    std::lock_guard lock(mu);
    conns[key] = conn;
    ++connects_;
  }
  log::debug().str("key", conn->key).msg("SMB: connected");
  return conn;
}

std::size_t SMB::cachedSessions() const {
  std::lock_guard lock(mu);
  return conns.size();
}

std::uint64_t SMB::connects() const {
  std::lock_guard lock(mu);
  return connects_;
}

base::Status SMB::Close() {
  std::lock_guard lock(mu);
  for (auto& [key, conn] : conns)
    conn->close();
  conns.clear();
  return {};
}

base::Status SMB::TestConnection(const base::Context& ctx, const Endpoint& ep) {
  auto conn = connect(ctx, ep, true);
  if (!conn) return std::unexpected(conn.error());
  std::string root = smbRoot(smbParsePath(ep.Path).sub);
  auto st = statPath(**conn, root);
  if (!st) return std::unexpected(st.error().wrapf("stat {}", base::quote(root)));
  if (!S_ISDIR(st->st_mode)) return base::failf("{} is not a directory", base::quote(root));
  return {};
}

base::Result<Listing> SMB::ListFiles(const base::Context& ctx, const Endpoint& ep) {
  auto conn = connect(ctx, ep);
  if (!conn) return std::unexpected(conn.error());
  Listing out;
  VN_TRY(walk(ctx, **conn, smbRoot(smbParsePath(ep.Path).sub), "", out));
  return out;
}

base::Result<std::vector<FileInfo>> SMB::ReadDir(const base::Context& ctx, const Endpoint& ep,
                                                 const std::string& dir) {
  auto conn = connect(ctx, ep);
  if (!conn) return std::unexpected(conn.error());
  auto path = smbResolve(smbParsePath(ep.Path).sub, dir);
  if (!path) return std::unexpected(path.error());
  return listDir(**conn, path->empty() ? "." : *path);
}

base::Result<ReaderPtr> SMB::ReadFile(const base::Context& ctx, const Endpoint& ep,
                                      const std::string& path) {
  auto conn = connect(ctx, ep);
  if (!conn) return std::unexpected(conn.error());
  auto full = smbResolve(smbParsePath(ep.Path).sub, path);
  if (!full) return std::unexpected(full.error());
  auto f = openFile(*conn, *full, O_RDONLY, 0);
  if (!f) return std::unexpected(f.error().wrapf("SMB open {}", base::quote(*full)));
  return std::make_unique<SmbReader>(std::move(*f));
}

base::Result<ReaderPtr> SMB::ReadFileAt(const base::Context& ctx, const Endpoint& ep,
                                        const std::string& path, std::int64_t offset) {
  auto conn = connect(ctx, ep);
  if (!conn) return std::unexpected(conn.error());
  auto full = smbResolve(smbParsePath(ep.Path).sub, path);
  if (!full) return std::unexpected(full.error());
  auto f = openFile(*conn, *full, O_RDONLY, 0);
  if (!f) return std::unexpected(f.error().wrapf("SMB open {}", base::quote(*full)));
  if (auto sought = (*f)->seek(offset); !sought) {
    (void)(*f)->close();
    return std::unexpected(sought.error().wrapf("SMB seek {} to {}", path, offset));
  }
  return std::make_unique<SmbReader>(std::move(*f));
}

base::Status SMB::writeAt(const Endpoint& ep, const std::string& path, base::Reader& src,
                          std::int64_t offset, bool truncate) {
  auto conn = connect(base::Context::background(), ep);
  if (!conn) return std::unexpected(conn.error());
  auto full = smbResolve(smbParsePath(ep.Path).sub, path);
  if (!full) return std::unexpected(full.error());
  std::string parent = base::dirName(*full);
  int flags = truncate ? (O_RDWR | O_CREAT | O_TRUNC) : (O_WRONLY | O_CREAT);
  mode_t mode = truncate ? 0666 : 0644;
  // The folder is made when the open finds it missing: where it is there, as for every file of
  // a folder but its first, that saves a request per file.
  auto f = openFile(*conn, *full, flags, mode);
  if (!f && f.error().kind() == base::ErrorKind::NotExist && !parent.empty() && parent != ".") {
    makeParent(**conn, parent);
    f = openFile(*conn, *full, flags, mode);
  }
  if (!f) {
    std::string step = truncate ? fmt::format("SMB create {}", base::quote(*full))
                                : fmt::format("SMB open {} for write", base::quote(*full));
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
  if (!closed) return std::unexpected(closed.error().wrapf("SMB close {}", base::quote(*full)));
  return {};
}

base::Status SMB::WriteFile(const base::Context&, const Endpoint& ep, const std::string& path,
                            base::Reader& src, std::int64_t) {
  return writeAt(ep, path, src, 0, true);
}

base::Status SMB::WriteFileAt(const base::Context&, const Endpoint& ep, const std::string& path,
                              base::Reader& src, std::int64_t offset, std::int64_t) {
  return writeAt(ep, path, src, offset, false);
}

base::Status SMB::MkdirAll(const base::Context& ctx, const Endpoint& ep, const std::string& path) {
  auto conn = connect(ctx, ep);
  if (!conn) return std::unexpected(conn.error());
  auto full = smbResolve(smbParsePath(ep.Path).sub, path);
  if (!full) return std::unexpected(full.error());
  return mkdirAll(**conn, *full);
}

base::Status SMB::DeleteFile(const base::Context& ctx, const Endpoint& ep,
                             const std::string& path) {
  auto conn = connect(ctx, ep);
  if (!conn) return std::unexpected(conn.error());
  auto full = smbResolve(smbParsePath(ep.Path).sub, path);
  if (!full) return std::unexpected(full.error());
  if (full->empty()) return base::fail("invalid path: refusing to remove the base directory");
  Conn& c = **conn;
  std::lock_guard lock(smbcMutex());
  // unlink reports success on a folder and leaves it, so the kind decides the call.
  auto st = statLocked(c, *full);
  if (!st) return std::unexpected(st.error().wrapf("remove {}", *full));
  auto ctxp = live(c);
  if (!ctxp) return std::unexpected(ctxp.error());
  std::string url = c.url(*full);
  errno = 0;
  int rc = S_ISDIR(st->st_mode) ? smbc_getFunctionRmdir(*ctxp)(*ctxp, url.c_str())
                                : smbc_getFunctionUnlink(*ctxp)(*ctxp, url.c_str());
  if (rc < 0) return base::fail(failed(c, errno).wrapf("remove {}", *full));
  return {};
}

base::Result<std::int64_t> SMB::FileSize(const base::Context& ctx, const Endpoint& ep,
                                         const std::string& path) {
  auto conn = connect(ctx, ep);
  if (!conn) return std::unexpected(conn.error());
  auto full = smbResolve(smbParsePath(ep.Path).sub, path);
  if (!full) return std::int64_t{0};
  auto st = statPath(**conn, *full);
  return st ? static_cast<std::int64_t>(st->st_size) : 0;
}

base::Result<std::optional<FileState>> SMB::StatFile(const base::Context& ctx, const Endpoint& ep,
                                                     const std::string& path) {
  auto conn = connect(ctx, ep);
  if (!conn) return std::unexpected(conn.error());
  auto full = smbResolve(smbParsePath(ep.Path).sub, path);
  if (!full) return std::unexpected(full.error());
  auto st = statPath(**conn, *full);
  if (st)
    return FileState{.Size = static_cast<std::int64_t>(st->st_size),
                     .ModTime = mtimeOf(*st),
                     .ModTimeUnit = kTimeUnit};
  if (st.error().is(base::ErrorKind::NotExist)) return std::nullopt;
  return std::unexpected(st.error().wrapf("stat {}", *full));
}

}  // namespace varnel::protocol
