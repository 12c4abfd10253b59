#include "internal/protocol/webdav.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <utility>

#include <expat.h>
#include <fmt/format.h>

#include "internal/base/slashpath.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/unique_fd.hpp"
#include "internal/protocol/relpath.hpp"
#include "internal/protocol/xml_util.hpp"

namespace varnel::protocol {

namespace {
std::string scheme(const Endpoint& ep) {
  return ep.Port == 80 ? "http" : "https";
}
int port(const Endpoint& ep) {
  return ep.Port == 0 ? 443 : ep.Port;
}
}  // namespace

namespace webdav {

std::string normBase(std::string_view path) {
  std::string p(base::trimSpace(path));
  if (p.empty() || p == "/") return "/";
  if (p.front() != '/') p.insert(p.begin(), '/');
  while (p.size() > 1 && p.back() == '/')
    p.pop_back();
  return p;
}

std::string baseAddress(const Endpoint& ep) {
  return fmt::format("{}://{}:{}{}", scheme(ep), ep.Host, port(ep), normBase(ep.Path));
}

}  // namespace webdav

namespace {

using curl::Transfer;

// getlastmodified is an HTTP date, in whole seconds.
constexpr std::chrono::nanoseconds kTimeUnit = std::chrono::seconds(1);

constexpr std::string_view kPropfindBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<d:propfind xmlns:d=\"DAV:\"><d:prop>"
    "<d:displayname/><d:resourcetype/><d:getcontentlength/><d:getcontenttype/>"
    "<d:getetag/><d:getlastmodified/>"
    "</d:prop></d:propfind>";

using webdav::Member;

// A name that is no folder level of its own (".", "..", a NUL byte): never descended.
bool notALevel(std::string_view name) {
  return name == "." || name == ".." || name.find('\0') != std::string_view::npos;
}

std::string trimSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/')
    p.pop_back();
  return p;
}

// The decoded path of an href, which may be a full address or a bare path.
std::string hrefPath(std::string_view href) {
  if (auto scheme = href.find("://"); scheme != std::string_view::npos) {
    auto slash = href.find('/', scheme + 3);
    href = slash == std::string_view::npos ? std::string_view("/") : href.substr(slash);
  }
  return trimSlashes(curl::percentDecode(href));
}

// Unknown (zero) when unreadable or beyond the clock.
base::SysTime httpDate(const std::string& text) {
  time_t t = curl_getdate(text.c_str(), nullptr);
  if (t < 0) return {};
  return base::clockTime(std::chrono::seconds(t)).value_or(base::SysTime{});
}

}  // namespace

namespace webdav {

// What the parse keeps of the elements it is inside; everything else is passed over as it
// arrives. Each field is the first element of its name at its place, as a multistatus answer
// has one of each; its text is the element's own, not its children's.
struct MultistatusParser::State {
  std::string shown;
  XML_Parser parser = nullptr;
  std::vector<Member> members;
  bool failed = false;
  std::uint64_t parsed = 0;  // the bytes handed to the parser so far
  std::string waiting;       // bytes held back from it (see MultistatusParser::feed)

  // The bytes the parser holds unparsed: the token it could not finish yet.
  std::uint64_t held() const {
    XML_Index at = XML_GetCurrentByteIndex(parser);
    return at < 0 ? 0 : parsed - static_cast<std::uint64_t>(at);
  }

  // Depth 1 is the document element, 2 its responses, 3 a response's href and propstats, 4 a
  // propstat's status and prop, 5 the properties, 6 a resource type's collection.
  int depth = 0;
  bool inResponse = false, inPropstat = false, inProp = false, inResourceType = false;
  std::string* text = nullptr;  // the field the element at `depth` gives its text to
  int textDepth = 0;

  // The response under way.
  std::string href;
  bool hrefSeen = false;
  bool chosen = false;  // a propstat with status 200 and properties gave them
  bool isDir = false;
  std::string length, modified;

  // The propstat under way.
  std::string status;
  bool statusSeen = false, propSeen = false, resourceTypeSeen = false, lengthSeen = false,
       modifiedSeen = false, collection = false;
  std::string propLength, propModified;

  void startResponse() {
    inResponse = true;
    href.clear();
    hrefSeen = chosen = isDir = false;
    length.clear();
    modified.clear();
  }
  void startPropstat() {
    inPropstat = true;
    status.clear();
    propLength.clear();
    propModified.clear();
    statusSeen = propSeen = resourceTypeSeen = lengthSeen = modifiedSeen = collection = false;
  }
  // The first propstat that answers 200 with properties gives the member its properties.
  void endPropstat() {
    inPropstat = false;
    if (chosen || !propSeen || status.find(" 200") == std::string::npos) return;
    chosen = true;
    isDir = collection;
    length = std::move(propLength);
    modified = std::move(propModified);
  }
  // A response without usable properties is no member. Only the first is kept, as it answers
  // for the path asked about, so that the caller sees that path could not be read; keeping
  // every bare response would let an answer of them hold several times its own size.
  void endResponse() {
    inResponse = false;
    if (!chosen && !members.empty()) return;
    Member m;
    m.path = hrefPath(href);
    m.name = base::baseName(m.path);
    if (chosen) {
      m.isDir = isDir;
      if (!isDir) m.size = parseListedSize(length);
      m.modTime = httpDate(modified);
    } else {
      m.name.clear();  // no usable properties: never a member
    }
    members.push_back(std::move(m));
  }

  // Takes the text of the element about to open when it is the first of its name here.
  void capture(std::string& field, bool& seen) {
    if (seen) return;
    seen = true;
    text = &field;
    textDepth = depth;
  }

  void open(std::string_view name) {
    ++depth;
    if (depth == 2 && name == "response") return startResponse();
    if (depth == 3 && inResponse && name == "href") return capture(href, hrefSeen);
    if (depth == 3 && inResponse && name == "propstat") return startPropstat();
    if (depth == 4 && inPropstat && name == "status") return capture(status, statusSeen);
    if (depth == 4 && inPropstat && name == "prop" && !propSeen) {
      propSeen = inProp = true;
      return;
    }
    if (depth == 5 && inProp && name == "resourcetype" && !resourceTypeSeen) {
      resourceTypeSeen = inResourceType = true;
      return;
    }
    if (depth == 5 && inProp && name == "getcontentlength") return capture(propLength, lengthSeen);
    if (depth == 5 && inProp && name == "getlastmodified")
      return capture(propModified, modifiedSeen);
    if (depth == 6 && inResourceType && name == "collection") collection = true;
  }

  void close() {
    if (text != nullptr && depth == textDepth) text = nullptr;
    if (depth == 5) inResourceType = false;
    if (depth == 4) inProp = false;
    if (depth == 3 && inPropstat) endPropstat();
    if (depth == 2 && inResponse) endResponse();
    --depth;
  }

  // An answer with a document type declaration is refused whole: it could declare entities
  // that expand without end, and no server needs one here.
  static void onDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* st = static_cast<State*>(self);
    st->failed = true;
    XML_StopParser(st->parser, XML_FALSE);
  }
  static void onOpen(void* self, const XML_Char* name, const XML_Char**) {
    static_cast<State*>(self)->open(xml::localName(name));
  }
  static void onClose(void* self, const XML_Char*) { static_cast<State*>(self)->close(); }
  static void onText(void* self, const XML_Char* s, int n) {
    auto* st = static_cast<State*>(self);
    if (st->text != nullptr && st->depth == st->textDepth)
      st->text->append(s, static_cast<std::size_t>(n));
  }
};

MultistatusParser::MultistatusParser(std::string shown) : st_(std::make_unique<State>()) {
  st_->shown = std::move(shown);
  st_->parser = XML_ParserCreate(nullptr);
  XML_SetUserData(st_->parser, st_.get());
  XML_SetStartDoctypeDeclHandler(st_->parser, &State::onDoctype);
  XML_SetElementHandler(st_->parser, &State::onOpen, &State::onClose);
  XML_SetCharacterDataHandler(st_->parser, &State::onText);
}

MultistatusParser::~MultistatusParser() {
  XML_ParserFree(st_->parser);
}

base::Status MultistatusParser::parse(std::string_view bytes, bool last) {
  if (st_->failed) return malformed();
  // Expat takes a length of int: a larger piece goes in parts.
  constexpr std::size_t kMaxPiece = 1 << 30;
  do {
    std::size_t n = std::min(bytes.size(), kMaxPiece);
    bool final = last && n == bytes.size();
    st_->parsed += n;
    if (XML_Parse(st_->parser, bytes.data(), static_cast<int>(n), final ? XML_TRUE : XML_FALSE) !=
            XML_STATUS_OK ||
        st_->failed) {
      st_->failed = true;
      return malformed();
    }
    bytes.remove_prefix(n);
  } while (!bytes.empty());
  return {};
}

// The parser scans a token it cannot finish (a comment or a tag not closed yet) again from its
// start each time more bytes come, so an answer that opens one and never closes it would cost
// the square of its length, piece after piece. While it holds such a token, pieces wait here
// until they are as long as what it holds: each parse at least doubles the token, and every
// byte is scanned a few times at most.
base::Status MultistatusParser::feed(std::string_view bytes) {
  if (st_->failed) return malformed();
  std::string& waiting = st_->waiting;
  if (waiting.size() + bytes.size() < st_->held()) {
    waiting.append(bytes);
    return {};
  }
  if (waiting.empty()) return parse(bytes, false);
  waiting.append(bytes);
  std::string all = std::exchange(waiting, {});
  return parse(all, false);
}

base::Result<std::vector<Member>> MultistatusParser::finish() {
  std::string rest = std::exchange(st_->waiting, {});
  VN_TRY(parse(rest, true));
  return std::move(st_->members);
}

base::Status MultistatusParser::malformed() const {
  return base::failf("PROPFIND {}: malformed multistatus answer", st_->shown);
}

}  // namespace webdav

base::Result<std::vector<Member>> webdav::parseMultistatus(std::string_view body,
                                                           std::string_view shown) {
  MultistatusParser parser{std::string(shown)};
  VN_TRY(parser.feed(body));
  return parser.finish();
}

namespace {

// The standard reason phrase of the codes a WebDAV exchange meets, for status lines that
// carry none (HTTP/2 has no reason phrase).
std::string_view reasonPhrase(long code) {
  switch (code) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 423:
      return "Locked";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 507:
      return "Insufficient Storage";
    default:
      return "";
  }
}

// An answer's status as the error text. The words the error classification knows come from
// the code, not from the server's status line, which may carry no text at all.
base::Error statusError(const Transfer& t, std::string_view method, std::string_view path) {
  long code = t.status();
  std::string status = t.statusText();
  if (auto phrase = reasonPhrase(code); status == std::to_string(code) && !phrase.empty())
    status = fmt::format("{} {}", code, phrase);
  std::string text = fmt::format("{} {}: {}", method, path, status);
  if (code == 401) text += ": authentication failed";
  return base::Error(text, code == 404 ? base::ErrorKind::NotExist : base::ErrorKind::None);
}

// Reads a file descriptor from a fixed start with pread, so it can be rewound.
class FdReader : public base::Reader {
 public:
  FdReader(int fd, off_t start, std::int64_t length) : fd_(fd), start_(start), length_(length) {}
  base::Result<std::size_t> read(std::span<std::byte> buf) override {
    std::int64_t left = length_ - done_;
    if (left <= 0) return 0;
    auto want = static_cast<std::size_t>(std::min<std::int64_t>(left, buf.size()));
    ssize_t n = ::pread(fd_, buf.data(), want, start_ + done_);
    if (n < 0) return std::unexpected(base::errnoError(errno, "read upload source"));
    done_ += n;
    return static_cast<std::size_t>(n);
  }
  bool rewind() {
    done_ = 0;
    return true;
  }

 private:
  int fd_;
  off_t start_;
  std::int64_t length_;
  std::int64_t done_ = 0;
};

class FdWriter : public base::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Status write(std::span<const std::byte> data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(base::errnoError(errno, "spool upload"));
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

class WebDAVHandler : public Handler, public ResumableReader, public FileSizer, public FileStater {
 public:
  explicit WebDAVHandler(WebDAVOptions options) : options_(std::move(options)) {}

  std::string Name() const override { return "webdav"; }
  base::Status Close() override { return {}; }

  base::Status TestConnection(const base::Context& ctx, const Endpoint& ep) override {
    auto t = open(ctx);
    auto members = list(*t, ep, "/");
    if (!members) return std::unexpected(members.error().wrap("webdav"));
    return {};
  }

  base::Result<Listing> ListFiles(const base::Context& ctx, const Endpoint& ep) override {
    auto t = open(ctx);
    Listing out;
    WalkBounds bounds;
    VN_TRY(walk(*t, ep, "/", bounds, out));
    return out;
  }

  base::Result<std::vector<FileInfo>> ReadDir(const base::Context& ctx, const Endpoint& ep,
                                              const std::string& dir) override {
    auto t = open(ctx);
    auto members = list(*t, ep, dir);
    if (!members) return std::unexpected(members.error().wrap("webdav readdir"));
    std::vector<FileInfo> out;
    for (auto& m : *members)
      if (!isUnsafeName(m.name)) out.push_back({m.name, m.size, m.modTime, m.isDir, kTimeUnit});
    return out;
  }

  base::Result<ReaderPtr> ReadFile(const base::Context& ctx, const Endpoint& ep,
                                   const std::string& path) override {
    auto r = get(ctx, ep, path, std::nullopt);
    if (!r) return std::unexpected(r.error().wrapf("webdav read {}", path));
    return r;
  }

  base::Result<ReaderPtr> ReadFileAt(const base::Context& ctx, const Endpoint& ep,
                                     const std::string& path, std::int64_t offset) override {
    auto r = get(ctx, ep, path, offset);
    if (!r) return std::unexpected(r.error().wrapf("webdav range-read {} at {}", path, offset));
    return r;
  }

  base::Status WriteFile(const base::Context& ctx, const Endpoint& ep, const std::string& path,
                         base::Reader& src, std::int64_t size) override {
    auto st = put(ctx, ep, path, src, size);
    if (!st) return std::unexpected(st.error().wrapf("webdav write {}", path));
    return {};
  }

  base::Status MkdirAll(const base::Context& ctx, const Endpoint& ep,
                        const std::string& path) override {
    auto t = open(ctx);
    auto st = mkdirAll(*t, ep, path);
    if (!st) return std::unexpected(st.error().wrapf("webdav mkdir {}", path));
    return {};
  }

  base::Status DeleteFile(const base::Context& ctx, const Endpoint& ep,
                          const std::string& path) override {
    auto st = remove(ctx, ep, path);
    if (!st) return std::unexpected(st.error().wrapf("webdav delete {}", path));
    return {};
  }

  base::Result<std::int64_t> FileSize(const base::Context& ctx, const Endpoint& ep,
                                      const std::string& path) override {
    auto t = open(ctx);
    auto p = serverPath(ep, path);
    if (!p) return 0;
    auto members = propfind(*t, ep, *p, false, "0");
    if (!members || members->empty() || members->front().isDir) return 0;
    return members->front().size;
  }

  base::Result<std::optional<FileState>> StatFile(const base::Context& ctx, const Endpoint& ep,
                                                  const std::string& path) override {
    auto t = open(ctx);
    VN_ASSIGN(p, serverPath(ep, path));
    auto members = propfind(*t, ep, p, false, "0");
    if (!members && members.error().is(base::ErrorKind::NotExist)) return std::nullopt;
    if (!members) return std::unexpected(members.error().wrap("webdav stat"));
    if (members->empty()) return base::failf("webdav stat {}: empty answer", p);
    const Member& m = members->front();
    return FileState{.Size = m.isDir ? -1 : m.size, .ModTime = m.modTime, .ModTimeUnit = kTimeUnit};
  }

 private:
  std::unique_ptr<Transfer> open(const base::Context& ctx) const {
    return Transfer::open(ctx, options_.limits);
  }

  // The decoded server path of a relative path, kept below the base.
  static base::Result<std::string> serverPath(const Endpoint& ep, std::string_view rel) {
    return curl::joinBelow(webdav::normBase(ep.Path), rel);
  }

  static std::string address(const Endpoint& ep, const std::string& path, bool collection) {
    std::string p = collection && path != "/" ? path + "/" : path;
    return fmt::format("{}://{}:{}{}", scheme(ep), curl::urlHost(ep.Host), port(ep),
                       curl::percentEncode(p, true));
  }

  // Starts a request on the transfer: address, credentials, method.
  static void request(Transfer& t, const Endpoint& ep, const std::string& path, bool collection,
                      const char* method) {
    t.reset();
    t.url(address(ep, path, collection));
    CURL* h = t.easy();
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    // Basic or Digest is learnt from a first answer 401, after which the request goes again
    // with its body; over HTTP/2 that resend breaks the stream, so WebDAV speaks HTTP/1.1.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    if (!ep.User.empty()) {
      curl_easy_setopt(h, CURLOPT_USERNAME, ep.User.c_str());
      curl_easy_setopt(h, CURLOPT_PASSWORD, ep.Pass.c_str());
      curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC | CURLAUTH_DIGEST);
    }
    if (method != nullptr) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
  }

  static base::Result<std::vector<Member>> propfind(Transfer& t, const Endpoint& ep,
                                                    const std::string& path, bool collection,
                                                    const char* depth) {
    request(t, ep, path, collection, "PROPFIND");
    curl_easy_setopt(t.easy(), CURLOPT_POSTFIELDS, kPropfindBody.data());
    curl_easy_setopt(t.easy(), CURLOPT_POSTFIELDSIZE, static_cast<long>(kPropfindBody.size()));
    t.setList(CURLOPT_HTTPHEADER,
              curl::Slist{fmt::format("Depth: {}", depth), "Content-Type: application/xml"});
    t.paceAsListing();
    VN_TRY(t.start());
    std::string shown = collection && path != "/" ? path + "/" : path;
    if (t.status() != 207) return std::unexpected(statusError(t, "PROPFIND", shown));
    // Parsed as it arrives: an answer near the cap is never held whole.
    webdav::MultistatusParser parser(shown);
    VN_TRY(t.drain([&](std::string_view piece) { return parser.feed(piece); }));
    return parser.finish();
  }

  // The members of one collection; the first answer must be the collection itself, whose own
  // decoded address goes to self when asked for.
  static base::Result<std::vector<Member>> list(Transfer& t, const Endpoint& ep,
                                                std::string_view rel, std::string* self = nullptr) {
    VN_ASSIGN(path, serverPath(ep, rel));
    auto all = propfind(t, ep, path, true, "1");
    if (!all) return std::unexpected(all.error());
    if (all->empty() || !all->front().isDir)
      return base::failf("PROPFIND {}: 405 Method Not Allowed (not a collection)",
                         path == "/" ? path : path + "/");
    if (self != nullptr) *self = all->front().path.empty() ? path : all->front().path;
    std::vector<Member> members;
    for (std::size_t i = 1; i < all->size(); ++i) {
      auto& m = (*all)[i];
      if (m.path == trimSlashes(path) || m.name.empty()) continue;
      if (m.isDir) m.size = 0;
      // Each level's members wait while the folders below are walked, and in a deep tree
      // their paths are long; only the name is needed from here on.
      std::string().swap(m.path);
      members.push_back(std::move(m));
    }
    return members;
  }

  // A collection is known by the address its own answer gives it, so a server that answers for
  // a sub-folder with a collection it listed before is caught at once.
  static base::Status walk(Transfer& t, const Endpoint& ep, const std::string& dir,
                           WalkBounds& bounds, Listing& out) {
    std::string rel = dir.substr(1);
    VN_TRY(WalkBounds::checkDepth(rel));
    std::string self;
    auto members = list(t, ep, dir, &self);
    if (!members) return std::unexpected(members.error().wrapf("webdav readdir {}", dir));
    VN_TRY(bounds.checkNew(rel, std::move(self)));
    VN_TRY(bounds.countEntries(members->size(), dir));
    for (auto& m : *members) {
      std::string child =
          dir == "/" ? fmt::format("/{}", m.name) : fmt::format("{}/{}", dir, m.name);
      // Listed as it is, so the scan gives it the "unsafe path" skip row; never entered.
      if (notALevel(m.name)) {
        addListedFile(out, {child.substr(1), m.isDir ? 0 : m.size, m.modTime, false, kTimeUnit});
        continue;
      }
      if (m.isDir) {
        VN_TRY(walk(t, ep, child, bounds, out));
      } else {
        addListedFile(out, {child.substr(1), m.size, m.modTime, false, kTimeUnit});
      }
    }
    return {};
  }

  base::Result<ReaderPtr> get(const base::Context& ctx, const Endpoint& ep, const std::string& rel,
                              std::optional<std::int64_t> offset) const {
    VN_ASSIGN(path, serverPath(ep, rel));
    auto t = open(ctx);
    request(*t, ep, path, false, nullptr);
    if (offset)
      t->setList(CURLOPT_HTTPHEADER, curl::Slist{fmt::format("Range: bytes={}-", *offset)});
    VN_TRY(t->start());
    long code = t->status();
    bool whole = code == 200;
    if (!(whole || (offset && code == 206))) return std::unexpected(statusError(*t, "GET", path));
    auto reader = std::make_unique<curl::TransferReader>(std::move(t));
    if (offset && whole && *offset > 0) VN_TRY(curl::discard(*reader, *offset));
    return reader;
  }

  static base::Status mkcol(Transfer& t, const Endpoint& ep, const std::string& path, long& code) {
    request(t, ep, path, true, "MKCOL");
    VN_TRY(t.perform());
    code = t.status();
    return {};
  }

  // Whether the collection exists: a MKCOL that another worker won answers 405, or 403/409
  // while that worker's folder appears.
  static bool collectionExists(Transfer& t, const Endpoint& ep, const std::string& path) {
    auto members = propfind(t, ep, path, true, "0");
    return members && !members->empty() && members->front().isDir;
  }

  // One MKCOL; true when the collection now exists, false on 409 (a parent is missing) when
  // the caller makes the parents next.
  static base::Result<bool> makeCollection(Transfer& t, const Endpoint& ep, const std::string& path,
                                           bool parentsNext) {
    long code = 0;
    VN_TRY(mkcol(t, ep, path, code));
    if (code == 201 || code == 405) return true;
    auto refused = statusError(t, "MKCOL", path + "/");
    if (code != 403 && code != 409) return std::unexpected(refused);
    if (collectionExists(t, ep, path)) return true;
    if (code == 409 && parentsNext) return false;
    return std::unexpected(refused);
  }

  static base::Status mkdirAll(Transfer& t, const Endpoint& ep, std::string_view rel) {
    VN_ASSIGN(path, serverPath(ep, rel));
    VN_ASSIGN(made, makeCollection(t, ep, path, true));
    if (made) return {};
    // A parent is missing: make every level from the top.
    std::string cur = webdav::normBase(ep.Path);
    std::string relClean = base::cleanPath(std::string(rel));
    for (std::string_view seg : splitSegments(relClean)) {
      cur = cur == "/" ? fmt::format("/{}", seg) : fmt::format("{}/{}", cur, seg);
      VN_TRY(makeCollection(t, ep, cur, false));
    }
    return {};
  }

  static std::vector<std::string_view> splitSegments(std::string_view p) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i <= p.size()) {
      std::size_t j = p.find('/', i);
      if (j == std::string_view::npos) j = p.size();
      auto seg = p.substr(i, j - i);
      if (!seg.empty() && seg != ".") out.push_back(seg);
      i = j + 1;
    }
    return out;
  }

  // size: what src holds, or below 0 when not known.
  base::Status put(const base::Context& ctx, const Endpoint& ep, const std::string& rel,
                   base::Reader& src, std::int64_t size) const {
    VN_ASSIGN(path, serverPath(ep, rel));
    auto t = open(ctx);
    std::string parent = base::dirName(base::cleanPath(rel));
    if (parent != "." && parent != "/") VN_TRY(mkdirAll(*t, ep, parent));

    // The server needs the length first: a plain local file that holds the given size tells
    // it; anything else is spooled to a temporary file through src, which also lets an
    // authentication retry rewind. A file that grew past its size is read through src too, so
    // it fails at the first byte past it instead of reaching the server whole.
    std::optional<base::UniqueFd> spool;
    int fd = src.fd();
    off_t start = 0;
    std::int64_t length = -1;
    if (struct stat st{}; fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      start = ::lseek(fd, 0, SEEK_CUR);
      if (start >= 0 && (size < 0 || st.st_size - start == size)) length = st.st_size - start;
    }
    bool direct = length >= 0;
    if (!direct) {
      VN_ASSIGN(tmp, spoolFile());
      spool.emplace(tmp);
      FdWriter w(tmp);
      auto n = base::copy(ctx, w, src);
      if (!n) return std::unexpected(n.error());
      fd = tmp;
      start = 0;
      length = static_cast<std::int64_t>(*n);
    }
    FdReader body(fd, start, length);
    request(*t, ep, path, false, nullptr);
    curl_easy_setopt(t->easy(), CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(t->easy(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
    t->source(&body, [&body] { return body.rewind(); });
    VN_TRY(t->perform());
    long code = t->status();
    if (code != 200 && code != 201 && code != 204)
      return std::unexpected(statusError(*t, "PUT", path));
    if (direct) src.consumed(static_cast<std::uint64_t>(length));
    return {};
  }

  // An anonymous temporary file in the spool folder, gone once closed.
  base::Result<int> spoolFile() const {
    std::string dir = options_.tempDir;
    if (dir.empty()) {
      std::error_code ec;
      dir = std::filesystem::temp_directory_path(ec).string();
      if (ec) dir = "/tmp";
    }
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string tmpl = dir + "/varnel-upload-XXXXXX";
    fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0)
      return std::unexpected(base::errnoError(errno, fmt::format("create spool file in {}", dir)));
    ::unlink(tmpl.c_str());
    return fd;
  }

  base::Status remove(const base::Context& ctx, const Endpoint& ep, const std::string& rel) const {
    VN_ASSIGN(path, serverPath(ep, rel));
    auto t = open(ctx);
    request(*t, ep, path, false, "DELETE");
    VN_TRY(t->perform());
    long code = t->status();
    if (code == 200 || code == 204 || code == 404) return {};
    return std::unexpected(statusError(*t, "DELETE", path));
  }

  WebDAVOptions options_;
};

}  // namespace

std::shared_ptr<Handler> NewWebDAV(WebDAVOptions options) {
  return std::make_shared<WebDAVHandler>(std::move(options));
}

std::shared_ptr<Handler> NewWebDAV() {
  return NewWebDAV(WebDAVOptions{});
}

}  // namespace varnel::protocol
