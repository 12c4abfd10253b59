#include "internal/protocol/sftp_session.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <thread>

#include "internal/base/random.hpp"
#include "internal/base/strings.hpp"

namespace varnel::protocol {

namespace sftp {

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

using sftp::Auth;
using sftp::Conn;

namespace {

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

}  // namespace

namespace sftp {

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
  if (c.closed() || c.stopped()) return base::Error(kClosedConnectionText, base::ErrorKind::Closed);
  std::string lib = libText(c.ssh);
  if (!ssh_is_connected(c.ssh))
    return base::Error(withLib("connection lost (unexpected eof)", lib));
  return codeError(sftp_get_error(c.sftp), lib);
}

std::unexpected<base::Error> failStatus(Conn& c) {
  return std::unexpected(statusError(c));
}

base::Error callerError(const base::Context& ctx, base::Error err) {
  if (auto done = ctx.err(); !done) return done.error();
  return err;
}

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

}  // namespace sftp

namespace {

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

}  // namespace

namespace sftp {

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

}  // namespace sftp

std::string sftpConnKey(const Endpoint& ep) {
  return fmt::format("{}@{}:{}#{}", ep.User, ep.Host, portOf(ep), credentialDigest(ep));
}

std::string sftpAddress(const Endpoint& ep) {
  if (ep.Host.find(':') != std::string::npos) return fmt::format("[{}]:{}", ep.Host, portOf(ep));
  return fmt::format("{}:{}", ep.Host, portOf(ep));
}

}  // namespace varnel::protocol
