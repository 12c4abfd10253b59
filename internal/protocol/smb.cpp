#include "internal/protocol/smb.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "internal/base/io_buffer.hpp"
#include "internal/base/random.hpp"
#include "internal/base/slashpath.hpp"
#include "internal/base/strings.hpp"
#include "internal/log/log.hpp"
#include "internal/protocol/relpath.hpp"
#include "internal/protocol/smb_dial.hpp"
#include "internal/protocol/smb_helper.hpp"
#include "internal/protocol/smb_session.hpp"
#include "internal/protocol/smb_wire.hpp"

namespace varnel::protocol {

namespace {

using smb::Conn;
using smb::lastError;
using smb::Reply;
using smb::request;
using smb::Use;
using smb::wire::FieldReader;
using smb::wire::Fields;
using smb::wire::Op;

// The client's own configuration and state folder, so neither the system's smb.conf nor its
// state directories decide how we connect (no Kerberos, no NetBIOS lookups). The parent keeps
// it, so a session's helper that was killed leaves nothing behind.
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

// A helper that has not answered in this long is taken as stalled, whatever its own limit on
// the server said: a bound on the parent's wait that does not trust the child.
std::chrono::milliseconds helperLimit(const SMBOptions& o) {
  return 2 * o.ioTimeout + o.connectTimeout;
}

// SMB gives times in tenths of a microsecond.
constexpr std::chrono::nanoseconds kTimeUnit{100};

// Unknown (zero) when the clock cannot hold it.
base::SysTime timeOf(std::int64_t sec, std::int64_t nsec) {
  return base::clockTime(std::chrono::seconds(sec), std::chrono::nanoseconds(nsec))
      .value_or(base::SysTime{});
}

struct RemoteStat {
  bool dir = false;
  std::int64_t size = 0;
  base::SysTime mtime{};
};

base::Result<RemoteStat> statInCall(Use& u, const std::string& path) {
  VN_ASSIGN(reply, u.exchange(request(Op::Stat).text(path)));
  if (reply.err != 0) return std::unexpected(u.failed(reply.err));
  FieldReader in(reply.body);
  RemoteStat st;
  st.dir = S_ISDIR(in.u32());
  st.size = in.i64();
  std::int64_t sec = in.i64();
  st.mtime = timeOf(sec, in.i64());
  return st;
}

base::Result<RemoteStat> statPath(Use& u, const std::string& path) {
  VN_ASSIGN(call, u.begin());
  return statInCall(u, path);
}

// A listing part's entries onto out; whether more parts follow, none when the part is not
// whole.
std::optional<bool> readPart(FieldReader& in, std::vector<FileInfo>& out) {
  bool more = in.u8() != 0;
  std::uint32_t count = in.u32();
  for (std::uint32_t i = 0; i < count && in.ok(); ++i) {
    FileInfo f;
    f.Path = in.text();
    f.Size = in.i64();
    std::int64_t sec = in.i64();
    f.ModTime = timeOf(sec, in.i64());
    f.IsDir = in.u8() != 0;
    f.ModTimeUnit = kTimeUnit;
    out.push_back(std::move(f));
  }
  if (!in.ok()) return std::nullopt;
  return more;
}

// A folder's entries, counted against bounds as its parts arrive. A listing given up part-way
// ends the session: the parts still to come would be read as the next call's reply.
base::Result<std::vector<FileInfo>> listDir(Use& u, const std::string& path, WalkBounds& bounds) {
  VN_ASSIGN(call, u.begin());
  std::vector<FileInfo> out;
  std::optional<base::Error> failure;
  auto part = [&](Reply&& reply) {
    if (reply.err != 0) {
      failure = u.failed(reply.err);
      return false;
    }
    FieldReader in(reply.body);
    std::size_t before = out.size();
    auto more = readPart(in, out);
    if (!more) {
      failure = u.abandon(base::Error("session helper: bad reply"));
      return false;
    }
    if (auto counted = bounds.countEntries(out.size() - before, path); !counted) {
      failure = u.abandon(counted.error());
      return false;
    }
    return *more;
  };
  VN_TRY(u.exchangeParts(request(Op::ListDir).text(path), part));
  if (failure) return std::unexpected(*failure);
  std::sort(out.begin(), out.end(),
            [](const FileInfo& a, const FileInfo& b) { return a.Path < b.Path; });
  return out;
}

// In a call: mkdir's errno, 0 on success; the session's own error when it ended.
base::Result<int> mkdirInCall(Use& u, const std::string& path) {
  VN_ASSIGN(reply, u.exchange(request(Op::Mkdir).text(path)));
  if (reply.err != 0) (void)u.failed(reply.err);
  return reply.err;
}

// Makes path (relative to the share) and its missing parents.
base::Status mkdirAll(Use& u, const std::string& path) {
  if (path.empty() || path == ".") return {};
  VN_ASSIGN(call, u.begin());
  std::string prefix;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    prefix = path.substr(0, slash);
    start = slash == std::string::npos ? path.size() + 1 : slash + 1;
    auto st = statInCall(u, prefix);
    if (st && st->dir) continue;
    if (st) return base::fail(base::errnoError(ENOTDIR, "mkdir " + prefix));
    auto err = mkdirInCall(u, prefix);
    if (!err) return std::unexpected(err.error().wrap("mkdir " + prefix));
    if (*err == 0 || *err == EEXIST) continue;
    return base::fail(base::errnoError(*err, "mkdir " + prefix));
  }
  return {};
}

// A written file's missing folder, whose failures the write ignores: one request when only
// its last level is missing, the walk from the top otherwise.
void makeParent(Use& u, const std::string& path) {
  {
    auto call = u.begin();
    if (!call) return;
    auto err = mkdirInCall(u, path);
    if (!err || *err == 0 || *err == EEXIST) return;
  }
  (void)mkdirAll(u, path);
}

// A slot taken for one read or write, given back however the call ends.
struct SlotGiven {
  Conn& conn;
  std::uint32_t slot;
  ~SlotGiven() { conn.giveSlot(slot); }
};

// An open remote file (the helper's handle for it), used by one caller; a session's end
// invalidates the handle, which every use checks.
class SmbFile {
 public:
  SmbFile(std::unique_ptr<Use> u, std::uint32_t id) : use_(std::move(u)), id_(id) {}
  SmbFile(const SmbFile&) = delete;
  ~SmbFile() { (void)close(); }

  // Lands in one of the session's shared slots, then in buf.
  base::Result<std::size_t> read(std::span<std::byte> buf) {
    VN_ASSIGN(call, use_->begin());
    VN_TRY(usable());
    VN_ASSIGN(slot, use_->takeSlot());
    SlotGiven give{use_->conn(), slot};
    buf = buf.first(std::min(buf.size(), kMaxRequest));
    auto asked = static_cast<std::uint32_t>(buf.size());
    VN_ASSIGN(reply, use_->exchange(request(Op::Read).u32(id_).u32(asked).u32(slot)));
    if (reply.err != 0) return std::unexpected(use_->failed(reply.err));
    FieldReader in(reply.body);
    std::size_t n = in.u32();
    if (!in.ok() || n > buf.size())
      return std::unexpected(use_->abandon(base::Error("session helper: bad reply")));
    std::memcpy(buf.data(), use_->conn().slot(slot).data(), n);
    return n;
  }

  // Goes through one of the session's shared slots.
  base::Status write(std::span<const std::byte> data) {
    VN_ASSIGN(call, use_->begin());
    VN_TRY(usable());
    if (data.size() > kMaxRequest) return base::fail(base::errnoError(EINVAL));
    // The slot goes with the request: the helper writes the bytes from it after its reply.
    VN_ASSIGN(slot, use_->takeSlot());
    std::memcpy(use_->conn().slot(slot).data(), data.data(), data.size());
    auto size = static_cast<std::uint32_t>(data.size());
    VN_ASSIGN(reply, use_->exchange(request(Op::Write).u32(id_).u32(size).u32(slot), slot));
    if (reply.err != 0) return std::unexpected(use_->failed(reply.err));
    return {};
  }

  base::Status seek(std::int64_t offset) {
    VN_ASSIGN(call, use_->begin());
    VN_TRY(usable());
    if (offset < 0) return base::fail(base::errnoError(EINVAL));
    VN_ASSIGN(reply, use_->exchange(request(Op::Seek).u32(id_).i64(offset)));
    if (reply.err != 0) return std::unexpected(use_->failed(reply.err));
    return {};
  }

  base::Status close() {
    if (id_ == 0) return {};
    std::uint32_t id = std::exchange(id_, 0);
    VN_ASSIGN(call, use_->begin());
    VN_ASSIGN(reply, use_->exchange(request(Op::Close).u32(id)));
    if (reply.err != 0) return std::unexpected(use_->failed(reply.err));
    return {};
  }

  // The most one request reads or writes.
  static constexpr std::size_t kMaxRequest = smb::wire::kSlotSize;

 private:
  // After begin(), which checked the session.
  base::Status usable() const {
    if (id_ == 0) return base::fail("file already closed", base::ErrorKind::Closed);
    return {};
  }

  std::unique_ptr<Use> use_;
  std::uint32_t id_;
};

base::Result<std::unique_ptr<SmbFile>> openFile(std::unique_ptr<Use> u, const std::string& path,
                                                int flags, mode_t mode) {
  VN_ASSIGN(call, u->begin());
  auto req = request(Op::Open).text(path).u32(static_cast<std::uint32_t>(flags)).u32(mode);
  VN_ASSIGN(reply, u->exchange(req));
  if (reply.err != 0) return std::unexpected(u->failed(reply.err));
  FieldReader in(reply.body);
  std::uint32_t id = in.u32();
  if (!in.ok() || id == 0) return std::unexpected(u->failed(EIO));
  return std::make_unique<SmbFile>(std::move(u), id);
}

// Each request moves this much where the caller's buffer is smaller: libsmbclient sends one
// request per call (up to the server's maximum) and waits for its answer. A write waits for the
// server's disk as well, so fewer, larger ones keep it busier (a 1 GiB upload: 4 MiB took 15 %
// less time than 1 MiB, 8 MiB no less); reads gained nothing past 1 MiB.
constexpr std::size_t kSmbReadUnit = 1 << 20;
constexpr std::size_t kSmbWriteUnit = 4 << 20;
static_assert(kSmbWriteUnit <= SmbFile::kMaxRequest);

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
    buf = buf.first(std::min(buf.size(), SmbFile::kMaxRequest));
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

base::Status walk(const base::Context& ctx, Use& u, const std::string& dir, const std::string& rel,
                  WalkBounds& bounds, Listing& out) {
  VN_TRY(ctx.err());
  VN_TRY(WalkBounds::checkDepth(rel));
  auto entries = listDir(u, dir, bounds);
  if (!entries) {
    // A session that ended fails the listing, as one past its bound does; a folder that
    // cannot be read is skipped.
    if (u.conn().stopped() || ctx.done()) return std::unexpected(entries.error());
    VN_TRY(bounds.countEntries(0, dir));
    skipUnreadableFolder(out, rel, entries.error().wrapf("readdir {}", base::quote(dir)));
    return {};
  }
  for (auto& e : *entries) {
    VN_TRY(ctx.err());
    std::string child = rel.empty() ? e.Path : rel + "/" + e.Path;
    if (e.IsDir) {
      VN_TRY(walk(ctx, u, smbJoin(dir, e.Path), child, bounds, out));
      continue;
    }
    addListedFile(out, FileInfo{std::move(child), e.Size, e.ModTime, false, e.ModTimeUnit});
  }
  return {};
}

// The error of a failed set-up step, as the helper reported it.
base::Error setUpError(const Reply& reply, const std::string& addr, const std::string& share) {
  FieldReader in(reply.body);
  auto step = static_cast<smb::wire::SetUpStep>(in.u8());
  base::Error e = lastError(reply.err);
  switch (step) {
    case smb::wire::SetUpStep::NewContext:
      break;
    case smb::wire::SetUpStep::InitClient:
      e = e.wrap("init client");
      break;
    case smb::wire::SetUpStep::Logon:
      if (reply.err == EACCES || reply.err == EPERM) e = e.wrap("logon failure");
      break;
    case smb::wire::SetUpStep::Mount:
      return e.wrapf("SMB mount {}", base::quote(share));
  }
  return e.wrap("SMB session " + addr);
}

// Sets up c's session in a helper process of its own; when ctx ends meanwhile, the helper is
// killed under the set-up.
base::Status setUp(const base::Context& ctx, const std::shared_ptr<Conn>& c, const Endpoint& ep,
                   const SMBOptions& o, const std::string& addr) {
  auto failed = [&](const base::Error& e) -> base::Status {
    c->stop();
    if (auto done = ctx.err(); !done)
      return std::unexpected(done.error().wrap("SMB session " + addr));
    return std::unexpected(e);
  };
  auto slots = smb::wire::SharedSlots::create();
  if (!slots) return failed(slots.error().wrap("SMB session " + addr));
  auto helper = smb::startSessionHelper(*slots);
  if (!helper) return failed(helper.error().wrap("SMB session " + addr));
  c->attach(std::move(*helper), std::move(*slots), helperLimit(o));
  Use u(c, ctx);
  auto call = u.begin();
  if (!call) return failed(call.error().wrap("SMB session " + addr));
  Fields req = request(Op::SetUp);
  req.text("smb://" + ep.Host).text(c->share).text(ep.User).text(ep.Pass);
  req.text(ep.Domain.empty() ? "WORKGROUP" : ep.Domain);
  req.i64(portOf(ep)).i64(o.ioTimeout.count()).text(clientConfig().file());
  auto reply = u.exchange(req);
  if (!reply) return failed(reply.error().wrap("SMB session " + addr));
  if (reply->err != 0) return failed(setUpError(*reply, addr, c->share));
  return {};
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

  {
    auto tcp = smb::dialTcp(ep.Host, port, opts_.connectTimeout);
    if (!tcp) return std::unexpected(tcp.error().wrap("SMB dial " + addr));
    VN_TRY_WRAP(smb::negotiate(ctx, tcp->get(), opts_.connectTimeout), "SMB session " + addr);
  }

  auto conn = std::make_shared<Conn>();
  conn->share = parsed.share;
  conn->key = visibleKey(ep, parsed.share);
  VN_TRY(setUp(ctx, conn, ep, opts_, addr));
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
  // helper goes with the last of its session's users.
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
  if (!st->dir) return base::failf("{} is not a directory", base::quote(root));
  return {};
}

base::Result<Listing> SMB::ListFiles(const base::Context& ctx, const Endpoint& ep) {
  VN_ASSIGN(conn, connect(ctx, ep));
  Use u(conn, ctx);
  Listing out;
  WalkBounds bounds;
  VN_TRY(walk(ctx, u, smbRoot(smbParsePath(ep.Path).sub), "", bounds, out));
  return out;
}

base::Result<std::vector<FileInfo>> SMB::ReadDir(const base::Context& ctx, const Endpoint& ep,
                                                 const std::string& dir) {
  VN_ASSIGN(conn, connect(ctx, ep));
  VN_ASSIGN(path, smbResolve(smbParsePath(ep.Path).sub, dir));
  Use u(conn, ctx);
  WalkBounds bounds;
  return listDir(u, path.empty() ? "." : path, bounds);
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
  VN_ASSIGN(call, u.begin());
  // unlink reports success on a folder and leaves it, so the kind decides the call.
  auto st = statInCall(u, full);
  if (!st) return std::unexpected(st.error().wrapf("remove {}", full));
  VN_ASSIGN(reply, u.exchange(request(st->dir ? Op::Rmdir : Op::Unlink).text(full)));
  if (reply.err != 0) return base::fail(u.failed(reply.err).wrapf("remove {}", full));
  return {};
}

base::Result<std::int64_t> SMB::FileSize(const base::Context& ctx, const Endpoint& ep,
                                         const std::string& path) {
  VN_ASSIGN(conn, connect(ctx, ep));
  auto full = smbResolve(smbParsePath(ep.Path).sub, path);
  if (!full) return std::int64_t{0};
  Use u(conn, ctx);
  auto st = statPath(u, *full);
  return st ? st->size : 0;
}

base::Result<std::optional<FileState>> SMB::StatFile(const base::Context& ctx, const Endpoint& ep,
                                                     const std::string& path) {
  VN_ASSIGN(conn, connect(ctx, ep));
  VN_ASSIGN(full, smbResolve(smbParsePath(ep.Path).sub, path));
  Use u(conn, ctx);
  auto st = statPath(u, full);
  if (st) return FileState{.Size = st->size, .ModTime = st->mtime, .ModTimeUnit = kTimeUnit};
  if (st.error().is(base::ErrorKind::NotExist)) return std::nullopt;
  return std::unexpected(st.error().wrapf("stat {}", full));
}

}  // namespace varnel::protocol
