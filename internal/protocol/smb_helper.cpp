#include "internal/protocol/smb_helper.hpp"

#include <fcntl.h>
#include <libsmbclient.h>
#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "internal/base/io_buffer.hpp"
#include "internal/protocol/smb_wire.hpp"

namespace varnel::protocol::smb {

namespace {

using wire::FieldReader;
using wire::Fields;
using wire::Op;

constexpr const char* kHelperName = "smb-session";
// A listing's entries go to the parent in parts of about this size.
constexpr std::size_t kListingPart = 256u << 10;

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

// The errno of a failed library call; never 0, which the reply reads as success.
int failure() {
  return errno == 0 ? EIO : errno;
}

void copyOut(char* dst, int len, const std::string& s) {
  if (len <= 0) return;
  std::snprintf(dst, static_cast<std::size_t>(len), "%s", s.c_str());
}

// A file the parent opened, by its handle.
struct OpenFile {
  SMBCFILE* f = nullptr;
  // A read's next bytes, fetched while the parent took the last ones: the bytes from pos to
  // end, or the fetch's errno; short, when the fetch came short (the file ends after them).
  std::optional<base::IoBuffer> aheadBytes;
  std::size_t pos = 0, end = 0;
  int aheadErr = 0;
  bool aheadShort = false;
  // The errno of a write the parent was told had gone and that failed after: every later call
  // on the file gives it, so the failure reaches the parent by the file's close at the latest.
  int writeErr = 0;

  void dropAhead() {
    aheadBytes.reset();  // back to the thread's cache of buffers, for the next file's
    pos = end = 0;
    aheadErr = 0;
    aheadShort = false;
  }
};

// The process's one session.
struct Session {
  SMBCCTX* ctx = nullptr;
  std::string server;  // "smb://host"
  std::string share, user, pass, domain;
  // Set up: from now on the library may open no connection of its own (see addServer).
  bool ready = false;
  // It tried to, after the set-up: the server dropped a connection.
  bool lost = false;
  std::map<std::uint32_t, OpenFile> files;
  std::uint32_t nextFile = 1;
  smbc_add_cached_srv_fn addCached = nullptr;

  std::string url(const std::string& path) const {
    if (path.empty() || path == ".") return server + "/" + urlEscape(share);
    return server + "/" + urlEscape(share) + "/" + urlEscape(path);
  }
};

Session& session() {
  static Session s;
  return s;
}

void authData(SMBCCTX*, const char*, const char*, char* wg, int wglen, char* un, int unlen,
              char* pw, int pwlen) {
  const Session& s = session();
  copyOut(wg, wglen, s.domain);
  copyOut(un, unlen, s.user);
  copyOut(pw, pwlen, s.pass);
}

// Every connection the library opens goes through here. After the set-up, a new one (the
// library's reconnect once the server dropped one) would give open files' handles to a session
// that does not know them, so it is refused and the session counts as lost.
int addServer(SMBCCTX* c, SMBCSRV* srv, const char* server, const char* share,
              const char* workgroup, const char* user) {
  Session& s = session();
  if (s.ready) {
    s.lost = true;
    return 1;
  }
  return s.addCached(c, srv, server, share, workgroup, user);
}

struct SetUpFailure {
  wire::SetUpStep step;
  int err;
};

std::optional<SetUpFailure> newContext(Session& s, int port, int ioTimeoutMs,
                                       const std::string& config) {
  SMBCCTX* ctx = smbc_new_context();
  if (ctx == nullptr) return SetUpFailure{wire::SetUpStep::NewContext, failure()};
  s.addCached = smbc_getFunctionAddCachedServer(ctx);
  smbc_setFunctionAuthDataWithContext(ctx, authData);
  smbc_setFunctionAddCachedServer(ctx, addServer);
  smbc_setOptionNoAutoAnonymousLogin(ctx, 1);
  smbc_setOptionUseKerberos(ctx, 0);
  smbc_setOptionFallbackAfterKerberos(ctx, 0);
  smbc_setOptionUseCCache(ctx, 0);
  smbc_setPort(ctx, static_cast<std::uint16_t>(port));
  smbc_setTimeout(ctx, ioTimeoutMs);
  smbc_setDebug(ctx, 0);
  errno = 0;
  if (smbc_init_context(ctx) == nullptr) {
    int err = failure();
    smbc_free_context(ctx, 0);
    return SetUpFailure{wire::SetUpStep::InitClient, err};
  }
  if (!config.empty()) smbc_setConfiguration(ctx, config.c_str());
  s.ctx = ctx;
  return std::nullopt;
}

// Authenticates by listing the server's shares.
std::optional<SetUpFailure> openSession(Session& s) {
  errno = 0;
  SMBCFILE* d = smbc_getFunctionOpendir(s.ctx)(s.ctx, (s.server + "/").c_str());
  if (d != nullptr) {
    smbc_getFunctionClosedir(s.ctx)(s.ctx, d);
    return std::nullopt;
  }
  int err = failure();
  if (err == EACCES || err == EPERM) return SetUpFailure{wire::SetUpStep::Logon, err};
  // A listing refused for another reason: the share's step tells more.
  if (err == ENOENT || err == ENODEV || err == EINVAL) return std::nullopt;
  return SetUpFailure{wire::SetUpStep::Logon, err};
}

// Mounts the share: the attributes of its root.
std::optional<SetUpFailure> mountShare(Session& s) {
  struct stat st {};
  errno = 0;
  if (smbc_getFunctionStat(s.ctx)(s.ctx, s.url("").c_str(), &st) < 0)
    return SetUpFailure{wire::SetUpStep::Mount, failure()};
  return std::nullopt;
}

// One request's answer: its errno (0 for success) and fields.
struct Answer {
  int err = 0;
  Fields fields;
};

base::Status send(int fd, const Answer& a) {
  Fields head;
  head.u32(static_cast<std::uint32_t>(a.err)).u8(session().lost ? 1 : 0);
  std::string bytes = head.bytes() + a.fields.bytes();
  return wire::sendFrame(fd, bytes);
}

Answer failed(int err) {
  return Answer{err, {}};
}

Answer setUp(FieldReader& in) {
  Session& s = session();
  s.server = in.text();
  s.share = in.text();
  s.user = in.text();
  s.pass = in.text();
  s.domain = in.text();
  int port = static_cast<int>(in.i64());
  int ioTimeoutMs = static_cast<int>(in.i64());
  std::string config = in.text();
  if (!in.ok() || s.ctx != nullptr) return failed(EINVAL);
  auto bad = newContext(s, port, ioTimeoutMs, config);
  if (!bad) bad = openSession(s);
  if (!bad) bad = mountShare(s);
  if (!bad) {
    s.ready = true;
    return {};
  }
  Answer a = failed(bad->err);
  a.fields.u8(static_cast<std::uint8_t>(bad->step));
  return a;
}

Answer stat(const std::string& path) {
  Session& s = session();
  struct stat st {};
  errno = 0;
  if (smbc_getFunctionStat(s.ctx)(s.ctx, s.url(path).c_str(), &st) < 0) return failed(failure());
  Answer a;
  a.fields.u32(st.st_mode).i64(st.st_size).i64(st.st_mtim.tv_sec).i64(st.st_mtim.tv_nsec);
  return a;
}

// A folder's entries, sent in parts: each [u8 more][u32 count][entries], the last with more 0.
base::Status listDir(int fd, const std::string& path) {
  Session& s = session();
  errno = 0;
  SMBCFILE* d = smbc_getFunctionOpendir(s.ctx)(s.ctx, s.url(path).c_str());
  if (d == nullptr) return send(fd, failed(failure()));
  auto next = smbc_getFunctionReaddirPlus2(s.ctx);
  Fields part;
  std::uint32_t count = 0;
  auto flush = [&](bool more) {
    Answer a;
    a.fields.u8(more ? 1 : 0).u32(count).append(part);
    part = Fields();
    count = 0;
    return send(fd, a);
  };
  for (;;) {
    struct stat st {};
    const libsmb_file_info* e = next(s.ctx, d, &st);
    if (e == nullptr) break;
    std::string_view name = e->name == nullptr ? "" : e->name;
    if (name.empty() || name == "." || name == "..") continue;
    part.text(name).i64(st.st_size).i64(st.st_mtim.tv_sec).i64(st.st_mtim.tv_nsec);
    part.u8(S_ISDIR(st.st_mode) ? 1 : 0);
    ++count;
    if (part.size() >= kListingPart) {
      if (auto sent = flush(true); !sent) {
        smbc_getFunctionClosedir(s.ctx)(s.ctx, d);
        return sent;
      }
    }
  }
  smbc_getFunctionClosedir(s.ctx)(s.ctx, d);
  return flush(false);
}

Answer pathCall(Op op, const std::string& path) {
  Session& s = session();
  std::string url = s.url(path);
  errno = 0;
  int rc = -1;
  if (op == Op::Mkdir) rc = smbc_getFunctionMkdir(s.ctx)(s.ctx, url.c_str(), 0755);
  if (op == Op::Unlink) rc = smbc_getFunctionUnlink(s.ctx)(s.ctx, url.c_str());
  if (op == Op::Rmdir) rc = smbc_getFunctionRmdir(s.ctx)(s.ctx, url.c_str());
  return rc == 0 ? Answer{} : failed(failure());
}

Answer open(const std::string& path, int flags, mode_t mode) {
  Session& s = session();
  errno = 0;
  SMBCFILE* f = smbc_getFunctionOpen(s.ctx)(s.ctx, s.url(path).c_str(), flags, mode);
  if (f == nullptr) return failed(failure());
  std::uint32_t id = s.nextFile++;
  s.files[id].f = f;
  Answer a;
  a.fields.u32(id);
  return a;
}

OpenFile* fileOf(std::uint32_t id) {
  auto it = session().files.find(id);
  return it == session().files.end() ? nullptr : &it->second;
}

Answer landed(std::size_t n) {
  Answer a;
  a.fields.u32(static_cast<std::uint32_t>(n));
  return a;
}

// Fetches the file's next n bytes while the parent writes the last ones out.
void readAhead(OpenFile& of, std::size_t n) {
  Session& s = session();
  of.aheadBytes.emplace(n);
  errno = 0;
  ssize_t got = smbc_getFunctionRead(s.ctx)(s.ctx, of.f, of.aheadBytes->data(), n);
  of.pos = 0;
  if (got < 0) {
    of.aheadErr = failure();
    return;
  }
  of.end = static_cast<std::size_t>(got);
  of.aheadShort = of.end < n;
}

// A read's answer, and how many bytes to fetch ahead once it has gone (0 for none).
struct ReadAnswer {
  Answer answer;
  std::size_t fetchNext = 0;
};

// Up to want bytes into the slot: fewer only at the end of the file, as the parent reads a short
// answer. What was fetched ahead comes first; a whole answer sends the next fetch off.

ReadAnswer read(std::uint32_t id, std::size_t want, std::span<std::byte> slot) {
  Session& s = session();
  OpenFile* of = fileOf(id);
  if (of == nullptr) return {failed(EBADF)};
  want = std::min(want, slot.size());
  std::size_t got = 0;
  bool atEnd = false;
  if (of->aheadBytes) {
    if (int err = of->aheadErr; err != 0) {
      of->dropAhead();
      return {failed(err)};
    }
    got = std::min(want, of->end - of->pos);
    std::memcpy(slot.data(), of->aheadBytes->data() + of->pos, got);
    of->pos += got;
    if (of->pos < of->end) return {landed(got)};
    atEnd = of->aheadShort;
    of->dropAhead();
  }
  if (got < want && !atEnd) {
    errno = 0;
    ssize_t n = smbc_getFunctionRead(s.ctx)(s.ctx, of->f, slot.data() + got, want - got);
    if (n < 0) return {failed(failure())};
    got += static_cast<std::size_t>(n);
  }
  return {landed(got), got == want ? want : 0};
}

// The parent hears first that the bytes are taken, and fills its next while they go from the
// slot, which it gives to no other call until a later reply; a failure here reaches it on its
// next call on the file.
base::Status write(int fd, std::uint32_t id, std::span<const std::byte> data) {
  Session& s = session();
  OpenFile* of = fileOf(id);
  if (of == nullptr) return send(fd, failed(EBADF));
  if (of->writeErr != 0) return send(fd, failed(of->writeErr));
  VN_TRY(send(fd, Answer{}));
  while (!data.empty()) {
    errno = 0;
    ssize_t n = smbc_getFunctionWrite(s.ctx)(s.ctx, of->f, data.data(), data.size());
    if (n <= 0) {
      of->writeErr = failure();
      return {};
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Answer seek(std::uint32_t id, std::int64_t offset) {
  Session& s = session();
  OpenFile* of = fileOf(id);
  if (of == nullptr) return failed(EBADF);
  if (of->writeErr != 0) return failed(of->writeErr);
  of->dropAhead();
  errno = 0;
  if (smbc_getFunctionLseek(s.ctx)(s.ctx, of->f, static_cast<off_t>(offset), SEEK_SET) < 0)
    return failed(failure());
  return {};
}

Answer close(std::uint32_t id) {
  Session& s = session();
  OpenFile* of = fileOf(id);
  if (of == nullptr) return failed(EBADF);
  SMBCFILE* f = of->f;
  int writeErr = of->writeErr;
  s.files.erase(id);
  errno = 0;
  int rc = smbc_getFunctionClose(s.ctx)(s.ctx, f);
  if (writeErr != 0) return failed(writeErr);
  if (rc < 0) return failed(failure());
  return {};
}

// One request; false when the parent is gone.
bool serve(int fd, std::string_view request, const wire::SharedSlots& slots) {
  FieldReader in(request);
  auto op = static_cast<Op>(in.u8());
  if (op != Op::SetUp && session().ctx == nullptr) return send(fd, failed(ENOTCONN)).has_value();
  switch (op) {
    case Op::SetUp:
      return send(fd, setUp(in)).has_value();
    case Op::Stat:
      return send(fd, stat(in.text())).has_value();
    case Op::ListDir:
      return listDir(fd, in.text()).has_value();
    case Op::Mkdir:
    case Op::Unlink:
    case Op::Rmdir:
      return send(fd, pathCall(op, in.text())).has_value();
    case Op::Open: {
      std::string path = in.text();
      int flags = static_cast<int>(in.u32());
      auto mode = static_cast<mode_t>(in.u32());
      return send(fd, open(path, flags, mode)).has_value();
    }
    case Op::Read: {
      std::uint32_t id = in.u32();
      std::uint32_t want = in.u32();
      std::uint32_t slot = in.u32();
      if (slot >= wire::kSlots) return send(fd, failed(EINVAL)).has_value();
      ReadAnswer a = read(id, want, slots.slot(slot));
      if (!send(fd, a.answer)) return false;
      // The next bytes are fetched while the parent takes these.
      if (a.fetchNext > 0) readAhead(*fileOf(id), a.fetchNext);
      return true;
    }
    case Op::Write: {
      std::uint32_t id = in.u32();
      std::uint32_t size = in.u32();
      std::uint32_t slot = in.u32();
      if (slot >= wire::kSlots || size > wire::kSlotSize)
        return send(fd, failed(EINVAL)).has_value();
      return write(fd, id, slots.slot(slot).first(size)).has_value();
    }
    case Op::Seek: {
      std::uint32_t id = in.u32();
      return send(fd, seek(id, in.i64())).has_value();
    }
    case Op::Close:
      return send(fd, close(in.u32())).has_value();
  }
  return send(fd, failed(EINVAL)).has_value();
}

int sessionMain(int fd) {
  // The library writes with writev(2), also to a server that hung up.
  std::signal(SIGPIPE, SIG_IGN);
  auto slots = wire::SharedSlots::map(base::kHelperSharedFd);
  if (!slots) return 2;
  std::string room;
  for (;;) {
    auto request = wire::recvFrame(fd, room);
    if (!request || !serve(fd, *request, *slots)) break;
  }
  // The parent is done with the session (or gone): it ends in order, its files closed.
  if (Session& s = session(); s.ctx != nullptr) smbc_free_context(s.ctx, 1);
  return 0;
}

const bool kRegistered = base::registerHelper(kHelperName, sessionMain);

}  // namespace

base::Result<std::unique_ptr<base::HelperProcess>> startSessionHelper(
    const wire::SharedSlots& slots) {
  (void)kRegistered;
  return base::HelperProcess::spawn(kHelperName, slots.fd());
}

}  // namespace varnel::protocol::smb
