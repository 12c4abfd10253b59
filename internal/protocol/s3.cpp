/*
 * Serves the handler interface with S3 REST requests sent through curl. An operation splits the
 * endpoint's path into bucket and key prefix, derives a Client from the endpoint, opens a Transfer
 * and lets s3::prepare set its URL, signing and headers. prepare resets the transfer, so upload,
 * HEAD and POST options must be set after it, and whatever is needed from an earlier answer must
 * be read before it. Listings run page by page until no continuation token comes back. Writes go
 * out as one PUT or as a multi-part upload, depending on the size, and a multi-part upload that
 * fails is aborted.
 */
#include "internal/protocol/s3.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "internal/base/random.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/log/log.hpp"
#include "internal/protocol/relpath.hpp"
#include "internal/protocol/xml_util.hpp"

namespace varnel::protocol {

namespace s3 {

// Drops one slash at either end and splits at the first one left: "/data/in/2024/" gives bucket
// "data" and prefix "in/2024", while "/data" gives an empty prefix. A path of "/" alone names no
// bucket and fails.
base::Result<Bucket> parseBucket(std::string_view path) {
  if (path.starts_with("/")) path.remove_prefix(1);
  if (path.ends_with("/")) path.remove_suffix(1);
  if (path.empty()) return base::fail("base path must contain a bucket name");
  auto slash = path.find('/');
  if (slash == std::string_view::npos) return Bucket{std::string(path), ""};
  return Bucket{std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

// Joins with exactly one slash between the two: "in/2024/" and "/a.txt" give "in/2024/a.txt". An
// empty rel below a prefix leaves the slash at the end ("in/2024/"), which ReadDir counts on when
// it decides whether to add one.
std::string fullPrefix(std::string_view prefix, std::string_view rel) {
  if (rel.starts_with("/")) rel.remove_prefix(1);
  if (prefix.empty()) return std::string(rel);
  if (prefix.ends_with("/")) prefix.remove_suffix(1);
  return fmt::format("{}/{}", prefix, rel);
}

Client client(const Endpoint& ep, const Bucket& b) {
  Client c;
  // The endpoint's Domain field carries the region, which goes into the host name below and into
  // the signature.
  c.region = ep.Domain.empty() ? "us-east-1" : ep.Domain;
  c.accessKey = ep.User;
  c.secretKey = ep.Pass;
  c.bucket = b.bucket;
  if (!ep.Host.empty()) {
    c.endpoint = ep.Host.starts_with("http://") || ep.Host.starts_with("https://")
                     ? ep.Host
                     : fmt::format("https://{}", ep.Host);
    // objectUrl puts its own slash after the endpoint, so one left here would double it and change
    // the path that is signed.
    while (c.endpoint.ends_with("/"))
      c.endpoint.pop_back();
    // A host of the user's own need not resolve bucket names as sub-domains, so the bucket goes
    // into the path.
    c.pathStyle = true;
    return c;
  }
  std::string service = c.region == "us-east-1" ? "s3" : fmt::format("s3.{}", c.region);
  // A dotted bucket name would not match the service's wildcard certificate.
  c.pathStyle = b.bucket.find('.') != std::string::npos;
  c.endpoint = c.pathStyle ? fmt::format("https://{}.amazonaws.com", service)
                           : fmt::format("https://{}.{}.amazonaws.com", b.bucket, service);
  return c;
}

std::string objectUrl(const Client& c, std::string_view key, Query query) {
  std::string url = c.endpoint;
  if (c.pathStyle) url += fmt::format("/{}", curl::percentEncode(c.bucket, false));
  // An empty key addresses the bucket itself. Path style then ends at "/data"; with the bucket in
  // the host name a lone "/" is still written before the query.
  if (!key.empty() || !c.pathStyle) url += fmt::format("/{}", curl::percentEncode(key, true));
  // Signature Version 4 signs the parameters in name order, so the URL carries them in that order
  // whatever order the caller used.
  std::sort(query.begin(), query.end());
  for (std::size_t i = 0; i < query.size(); ++i) {
    url += i == 0 ? '?' : '&';
    url += curl::percentEncode(query[i].first, false) + "=" +
           curl::percentEncode(query[i].second, false);
  }
  return url;
}

// Turns one listing answer into a Page. Keys and prefixes stay as the server sent them, with the
// listing prefix still in front; the callers strip and check them. Page.next stays empty on the
// last page, which is what ends the callers' loops.
base::Result<Page> parseListing(std::string_view body) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return base::fail("malformed listing answer");
  auto root = doc.document_element();
  Page page;
  xml::eachChild(root, "Contents", [&](const pugi::xml_node& o) {
    FileInfo f;
    f.Path = xml::childText(o, "Key");
    // A size that is no size arrives as -1 and the object is kept here, so it still counts as an
    // entry; ListFiles then has addListedFile turn it into a skipped one.
    f.Size = parseListedSize(xml::childText(o, "Size"));
    f.ModTime = base::parseSQLTime(xml::childText(o, "LastModified")).value_or(base::SysTime{});
    // A listing's LastModified has milliseconds; a HEAD's Last-Modified has whole seconds.
    f.ModTimeUnit = std::chrono::milliseconds(1);
    page.objects.push_back(std::move(f));
  });
  xml::eachChild(root, "CommonPrefixes", [&](const pugi::xml_node& p) {
    page.prefixes.push_back(xml::childText(p, "Prefix"));
  });
  if (xml::childText(root, "IsTruncated") == "true")
    page.next = xml::childText(root, "NextContinuationToken");
  return page;
}

// Sets up one signed request. A null method leaves the verb to curl: GET by default, HEAD once a
// caller sets CURLOPT_NOBODY, POST with CURLOPT_POST. payloadHash must fit the body the caller
// attaches: its SHA-256 in hex, or the marker for an unsigned payload.
void prepare(curl::Transfer& t, const Client& c, const char* method, std::string_view key,
             Query query, std::string_view payloadHash,
             std::initializer_list<std::string> extraHeaders, std::string_view amzDate) {
  t.reset();
  t.url(objectUrl(c, key, std::move(query)));
  CURL* h = t.easy();
  // Keys may hold "/./" or "/../" as plain characters. Without this option curl would fold them
  // away and ask for another key.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  std::string sigv4 = fmt::format("aws:amz:{}:s3", c.region);
  // curl copies string options, so sigv4 may go out of scope when this function returns, and c
  // need not outlive the request.
  curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4.c_str());
  curl_easy_setopt(h, CURLOPT_USERNAME, c.accessKey.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, c.secretKey.c_str());
  if (method != nullptr) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
  // S3 wants this header on signed requests; it tells the service which payload hash the signature
  // was made with.
  curl::Slist headers{fmt::format("x-amz-content-sha256: {}", payloadHash)};
  if (!amzDate.empty()) headers.append(fmt::format("x-amz-date: {}", amzDate));
  for (const auto& h2 : extraHeaders)
    headers.append(h2);
  t.setList(CURLOPT_HTTPHEADER, std::move(headers));
}

}  // namespace s3

namespace {

using curl::Transfer;
using s3::Client;
using s3::Query;

// The service's error answer as text: its Code and Message, and the HTTP status.
base::Error apiError(const Transfer& t, std::string_view body) {
  std::string code, message;
  pugi::xml_document doc;
  // HEAD answers have no body, and a proxy may answer with something other than XML. In both cases
  // code stays empty and the text falls back to the HTTP status.
  if (!body.empty() && doc.load_buffer(body.data(), body.size())) {
    auto root = doc.document_element();
    code = xml::childText(root, "Code");
    message = xml::childText(root, "Message");
  }
  std::string text = code.empty()
                         ? fmt::format("HTTP {}", t.statusText())
                         : fmt::format("api error {}: {} (HTTP {})", code, message, t.status());
  static constexpr std::string_view kCredentialCodes[] = {"InvalidAccessKeyId",
                                                          "SignatureDoesNotMatch", "InvalidToken",
                                                          "ExpiredToken", "InvalidSecurity"};
  // S3 reports bad keys and signatures with status 403, which it also uses for a plain lack of
  // rights, so the code decides there. "AccessDenied" is not in the list and keeps its own text.
  bool credentials = t.status() == 401 ||
                     std::find(std::begin(kCredentialCodes), std::end(kCredentialCodes), code) !=
                         std::end(kCredentialCodes);
  if (credentials) text = fmt::format("authentication failed: {}", text);
  return base::Error(text);
}

std::string hexSha256(std::string_view data) {
  return base::hexEncode(base::sha256(data));
}

// The object key of a relative path; a path that climbs above the base is refused.
base::Result<std::string> objectKey(const s3::Bucket& b, std::string_view rel) {
  // The joined path starts with "/", which keys do not: below prefix "in", "/a/b.txt" becomes
  // "in/a/b.txt". "/" stands for the base itself and becomes an empty relative path, so fullPrefix
  // returns "in/".
  VN_ASSIGN(clean, curl::joinBelow("/", rel));
  return s3::fullPrefix(b.prefix, clean == "/" ? "" : clean.substr(1));
}

// Hands out at most n bytes of a reader; curl would send whatever the reader gives.
class LimitedReader : public base::Reader {
 public:
  // Keeps a reference, so src must outlive this object. What lies beyond n bytes stays unread in
  // src, which lets the next part carry on where this one stopped.
  LimitedReader(base::Reader& src, std::int64_t n) : src_(src), left_(n) {}
  base::Result<std::size_t> read(std::span<std::byte> buf) override {
    if (left_ <= 0) return 0;
    // The request is cut to what is left, but left_ falls by what was really read, so short reads
    // do not shorten the total. With 10 bytes left and a 16-byte buffer, at most 10 are asked for.
    auto want = static_cast<std::size_t>(std::min<std::int64_t>(left_, buf.size()));
    VN_ASSIGN(n, src_.read(buf.first(want)));
    left_ -= static_cast<std::int64_t>(n);
    return n;
  }

 private:
  base::Reader& src_;
  std::int64_t left_;
};

using s3::Page;

// A HEAD answer's Last-Modified as curl read it: unknown (zero) when absent or beyond the clock.
base::SysTime headTime(curl_off_t seconds) {
  // curl reports -1 when the answer gave no date or one it could not read.
  if (seconds < 0) return {};
  return base::clockTime(std::chrono::seconds(seconds)).value_or(base::SysTime{});
}

// The continuation tokens a listing has been given; a token given again would page it for ever,
// and so would fresh tokens on pages that hold nothing (the entry bound never sees those). Each
// token is kept as its digest, so a server's long tokens cost no more than short ones.
class TokenTrail {
 public:
  // More empty pages in a row than any server sends while it filters what a page may show.
  static constexpr int kMaxEmptyPages = 100;

  // After a page of `entries` entries whose continuation token is next.
  base::Status advance(const std::string& next, std::size_t entries) {
    // No token means the last page: the loop ends there, so there is nothing to check.
    if (next.empty()) return {};
    emptyRun_ = entries == 0 ? emptyRun_ + 1 : 0;
    // A run of 100 empty pages passes and the 101st fails; one page with entries sets the run back
    // to 0. insert reports false for a digest already in the set, which is a token handed out
    // before.
    if (emptyRun_ > kMaxEmptyPages || !seen_.insert(base::sha256(next)).second)
      return base::fail("listing does not advance");
    return {};
  }

 private:
  std::unordered_set<std::string> seen_;
  int emptyRun_ = 0;
};

// The one data member is options_, which no method changes, so calls share no request state.
// Methods that talk to the service open a transfer of their own.
class S3Handler : public Handler, public ResumableReader, public FileSizer, public FileStater {
 public:
  explicit S3Handler(S3Options options) : options_(options) {}

  std::string Name() const override { return "s3"; }
  base::Status Close() override { return {}; }

  base::Status TestConnection(const base::Context& ctx, const Endpoint& ep) override {
    VN_ASSIGN(b, s3::parseBucket(ep.Path));
    auto c = s3::client(ep, b);
    auto t = open(ctx);
    // Asks for a single key and ignores what comes back. This proves that the host, bucket and
    // credentials work, but an empty or absent prefix passes too.
    auto page = list(*t, c, listingPrefix(b), "", "", 1);
    if (!page) return std::unexpected(page.error().wrap("S3 connection test failed"));
    return {};
  }

  // Lists without a delimiter, so the service returns the whole tree below the prefix as flat keys
  // and no folder has to be walked. Paths in the result are relative to the base: under prefix
  // "in", key "in/a/b.txt" becomes "a/b.txt".
  base::Result<Listing> ListFiles(const base::Context& ctx, const Endpoint& ep) override {
    VN_ASSIGN(b, s3::parseBucket(ep.Path));
    auto c = s3::client(ep, b);
    auto t = open(ctx);
    std::string strip = listingPrefix(b);
    Listing out;
    std::string token;
    TokenTrail trail;
    WalkBounds bounds;
    bool any = false;
    do {
      auto page = list(*t, c, strip, "", token, options_.pageSize);
      if (!page) return std::unexpected(page.error().wrap("list objects"));
      // Noted before any key is filtered out, so a folder that holds just its own marker counts as
      // existing and lists as empty.
      any = any || !page->objects.empty();
      VN_TRY_WRAP(bounds.countEntries(page->objects.size(), "/" + b.bucket + "/" + strip),
                  "list objects");
      for (auto& o : page->objects) {
        // The min keeps substr from throwing when a server returns a key shorter than the prefix
        // it was asked for; such a key leaves an empty rest and is passed over.
        std::string rest = o.Path.substr(std::min(strip.size(), o.Path.size()));
        // An empty rest is the marker of the base folder, and a key ending in "/" is the marker of
        // a folder below it. Neither is a file.
        if (rest.empty() || rest.ends_with("/")) continue;
        if (isUnsafeRelPath(rest)) {
          out.skipped.push_back(
              {rest, std::max<std::int64_t>(o.Size, 0), std::string(kUnsafePathReason)});
          continue;
        }
        addListedFile(out, {rest, o.Size, o.ModTime, false, o.ModTimeUnit});
      }
      // Runs before the next token is used, so a repeated token fails the listing and does not
      // fetch the same page again.
      if (auto st = trail.advance(page->next, page->objects.size()); !st)
        return std::unexpected(st.error().wrap("list objects"));
      token = page->next;
    } while (!token.empty());
    // An empty prefix means the bucket itself, whose listing has succeeded by now, so an empty
    // bucket gives an empty listing and no error.
    if (!any && !strip.empty()) return std::unexpected(missingPrefix(strip).wrap("list objects"));
    return out;
  }

  // Lists one level. The "/" delimiter makes the service fold deeper keys into common prefixes:
  // with "in/a.txt" and "in/sub/b.txt" below "in/", the answer holds object "in/a.txt" and prefix
  // "in/sub/", returned as file "a.txt" and folder "sub".
  base::Result<std::vector<FileInfo>> ReadDir(const base::Context& ctx, const Endpoint& ep,
                                              const std::string& dir) override {
    VN_ASSIGN(b, s3::parseBucket(ep.Path));
    auto c = s3::client(ep, b);
    auto t = open(ctx);
    auto key = objectKey(b, dir);
    if (!key) return std::unexpected(key.error().wrap("read dir"));
    std::string prefix = *key;
    // The closing slash keeps "in/2024" from also matching "in/2024-old/x". For the base itself
    // objectKey has already left one there.
    if (!prefix.empty() && !prefix.ends_with("/")) prefix += "/";
    std::vector<FileInfo> out;
    std::string token;
    TokenTrail trail;
    WalkBounds bounds;
    bool any = false;
    do {
      auto page = list(*t, c, prefix, "/", token, options_.pageSize);
      if (!page) return std::unexpected(page.error().wrap("read dir"));
      any = any || !page->objects.empty() || !page->prefixes.empty();
      VN_TRY_WRAP(bounds.countEntries(page->objects.size() + page->prefixes.size(),
                                      "/" + b.bucket + "/" + prefix),
                  "read dir");
      for (auto& p : page->prefixes) {
        std::string name = p.substr(std::min(prefix.size(), p.size()));
        if (name.ends_with("/")) name.pop_back();
        // The result has no place for skipped entries, so a name that is no single path segment is
        // dropped without a trace.
        if (!isUnsafeName(name)) out.push_back({name, 0, {}, true});
      }
      for (auto& o : page->objects) {
        std::string name = o.Path.substr(std::min(prefix.size(), o.Path.size()));
        // The folder's own marker strips down to "", which isUnsafeName rejects, so the folder
        // does not list itself.
        if (!name.ends_with("/") && !isUnsafeName(name))
          out.push_back({name, o.Size, o.ModTime, false, o.ModTimeUnit});
      }
      if (auto st = trail.advance(page->next, page->objects.size() + page->prefixes.size()); !st)
        return std::unexpected(st.error().wrap("read dir"));
      token = page->next;
    } while (!token.empty());
    if (!any && !prefix.empty()) return std::unexpected(missingPrefix(prefix).wrap("read dir"));
    return out;
  }

  base::Result<ReaderPtr> ReadFile(const base::Context& ctx, const Endpoint& ep,
                                   const std::string& path) override {
    VN_ASSIGN(b, s3::parseBucket(ep.Path));
    VN_ASSIGN(key, objectKey(b, path));
    // get checks the status before it returns, so a missing object fails here and not at the first
    // read.
    auto r = get(ctx, s3::client(ep, b), key, std::nullopt);
    if (!r) return std::unexpected(r.error().wrapf("get object {}", key));
    return r;
  }

  base::Result<ReaderPtr> ReadFileAt(const base::Context& ctx, const Endpoint& ep,
                                     const std::string& path, std::int64_t offset) override {
    VN_ASSIGN(b, s3::parseBucket(ep.Path));
    VN_ASSIGN(key, objectKey(b, path));
    // The reader starts at offset whether or not the server honours ranges; get makes up the
    // difference.
    auto r = get(ctx, s3::client(ep, b), key, offset);
    if (!r) return std::unexpected(r.error().wrapf("s3 range-get {} at {}", key, offset));
    return r;
  }

  base::Status WriteFile(const base::Context& ctx, const Endpoint& ep, const std::string& path,
                         base::Reader& src, std::int64_t size) override {
    VN_ASSIGN(b, s3::parseBucket(ep.Path));
    VN_ASSIGN(key, objectKey(b, path));
    auto c = s3::client(ep, b);
    auto t = open(ctx);
    base::Status st;
    // A negative size means the length is unknown and the data is buffered part by part. A size
    // equal to the threshold still goes out as a single PUT.
    if (size < 0) {
      st = putStream(ctx, *t, c, key, src);
    } else if (size > options_.multipartThreshold) {
      st = putLarge(ctx, *t, c, key, src, size);
    } else {
      st = putSized(*t, c, key, src, size);
    }
    if (!st) return std::unexpected(st.error().wrapf("put object {}", key));
    return {};
  }

  base::Status DeleteFile(const base::Context& ctx, const Endpoint& ep,
                          const std::string& path) override {
    VN_ASSIGN(b, s3::parseBucket(ep.Path));
    VN_ASSIGN(key, objectKey(b, path));
    auto t = open(ctx);
    s3::prepare(*t, s3::client(ep, b), "DELETE", key, {}, s3::kEmptyHash);
    // S3 answers 204 for a key that does not exist as well, so deleting the same file twice
    // succeeds.
    auto st = expect(*t, {200, 204});
    if (!st) return std::unexpected(st.error().wrapf("delete object {}", key));
    return {};
  }

  // There are no folders; only a path that would leave the base is refused.
  base::Status MkdirAll(const base::Context&, const Endpoint&, const std::string& path) override {
    VN_TRY(curl::joinBelow("/", path));
    return {};
  }

  // Gives 0 whenever the size cannot be learned: a refused path, a failed request, a status other
  // than 200 or an answer without a length. Callers cannot tell this from an empty object;
  // StatFile reports such failures as errors, except that 404 means no file.
  base::Result<std::int64_t> FileSize(const base::Context& ctx, const Endpoint& ep,
                                      const std::string& path) override {
    VN_ASSIGN(b, s3::parseBucket(ep.Path));
    auto t = open(ctx);
    auto key = objectKey(b, path);
    if (!key) return 0;
    s3::prepare(*t, s3::client(ep, b), nullptr, *key, {}, s3::kEmptyHash);
    // Turns the prepared GET into a HEAD. It has to follow prepare, whose reset comes first.
    curl_easy_setopt(t->easy(), CURLOPT_NOBODY, 1L);
    if (!t->perform() || t->status() != 200) return 0;
    curl_off_t length = -1;
    curl_easy_getinfo(t->easy(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    return length < 0 ? 0 : static_cast<std::int64_t>(length);
  }

  base::Result<std::optional<FileState>> StatFile(const base::Context& ctx, const Endpoint& ep,
                                                  const std::string& path) override {
    VN_ASSIGN(b, s3::parseBucket(ep.Path));
    auto t = open(ctx);
    VN_ASSIGN(key, objectKey(b, path));
    s3::prepare(*t, s3::client(ep, b), nullptr, key, {}, s3::kEmptyHash);
    curl_easy_setopt(t->easy(), CURLOPT_NOBODY, 1L);
    // curl reads the Last-Modified date just when asked to; without this option the time below
    // would stay -1.
    curl_easy_setopt(t->easy(), CURLOPT_FILETIME, 1L);
    VN_TRY_WRAP(t->perform(), fmt::format("s3 head {}", key));
    // A missing object is a normal answer and gives an empty optional; other statuses than 200 are
    // errors, so that a refusal is not taken for an absent file.
    if (t->status() == 404) return std::nullopt;
    if (t->status() != 200) return std::unexpected(apiError(*t, t->body()));
    curl_off_t length = -1, time = -1;
    curl_easy_getinfo(t->easy(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    curl_easy_getinfo(t->easy(), CURLINFO_FILETIME_T, &time);
    return FileState{.Size = static_cast<std::int64_t>(length),
                     .ModTime = headTime(time),
                     .ModTimeUnit = std::chrono::seconds(1)};
  }

 private:
  std::unique_ptr<Transfer> open(const base::Context& ctx) const {
    return Transfer::open(ctx, options_.limits);
  }

  // A folder is there when a key (or its marker) lies below it; nothing at all means the path
  // was never made or is mistyped, which must not read as an empty folder.
  static base::Error missingPrefix(const std::string& prefix) {
    return base::Error(fmt::format("no key below {}: folder does not exist", base::quote(prefix)),
                       base::ErrorKind::NotExist);
  }

  // The prefix to list under for the base, and to strip from its keys.
  static std::string listingPrefix(const s3::Bucket& b) {
    // Ends in "/" for the same reason as in ReadDir: prefix "log" would also match "logs/x", and
    // stripping it would leave "s/x".
    if (b.prefix.empty()) return "";
    return b.prefix.ends_with("/") ? b.prefix : b.prefix + "/";
  }

  // Runs a prepared request that must answer one of the given statuses.
  static base::Status expect(Transfer& t, std::initializer_list<long> ok) {
    // perform runs the request to its end. Status, headers and body stay on the transfer, where
    // callers read the listing, the upload id or the ETag after success.
    VN_TRY(t.perform());
    if (std::find(ok.begin(), ok.end(), t.status()) == ok.end())
      return std::unexpected(apiError(t, t.body()));
    // Some answers report a failure inside a 200 (a completed multi-part upload).
    if (t.body().find("<Error>") != std::string::npos)
      return std::unexpected(apiError(t, t.body()));
    return {};
  }

  static base::Result<Page> list(Transfer& t, const Client& c, const std::string& prefix,
                                 const std::string& delimiter, const std::string& token,
                                 int maxKeys) {
    // List version 2 continues by token. Prefix and delimiter are sent again with every page, and
    // parameters without a value are left out.
    Query q{{"list-type", "2"}, {"max-keys", std::to_string(maxKeys)}};
    if (!prefix.empty()) q.emplace_back("prefix", prefix);
    if (!delimiter.empty()) q.emplace_back("delimiter", delimiter);
    if (!token.empty()) q.emplace_back("continuation-token", token);
    s3::prepare(t, c, nullptr, "", std::move(q), s3::kEmptyHash);
    t.paceAsListing();
    VN_TRY(expect(t, {200}));
    return s3::parseListing(t.body());
  }

  base::Result<ReaderPtr> get(const base::Context& ctx, const Client& c, const std::string& key,
                              std::optional<std::int64_t> offset) const {
    auto t = open(ctx);
    if (offset) {
      s3::prepare(*t, c, nullptr, key, {}, s3::kEmptyHash,
                  {fmt::format("Range: bytes={}-", *offset)});
    } else {
      s3::prepare(*t, c, nullptr, key, {}, s3::kEmptyHash);
    }
    // start leaves the body unread for the caller to stream, where perform would run the request
    // to its end.
    VN_TRY(t->start());
    long code = t->status();
    // A server may ignore the Range header and answer 200 with the whole object, which is
    // accepted; 206 is accepted just for a request that asked for a range.
    if (code != 200 && !(offset && code == 206)) return std::unexpected(errorOfStream(*t));
    bool whole = code == 200;
    auto reader = std::make_unique<curl::TransferReader>(std::move(t));
    // For offset 100, a 206 body starts at byte 100 but a 200 body at byte 0, so its first 100
    // bytes are read and thrown away here.
    if (offset && whole && *offset > 0) VN_TRY(curl::discard(*reader, *offset));
    return reader;
  }

  static base::Error errorOfStream(Transfer& t) {
    std::string body;
    std::vector<std::byte> buf(16 * 1024);
    // After start the error text must be pulled from the stream. The limit is tested before a read
    // of up to 16 KiB, so body stays below 80 KiB however long the answer is. A failed read is
    // returned in place of the HTTP error.
    while (body.size() < 64 * 1024) {
      auto n = t.read(buf);
      if (!n) return n.error();
      if (*n == 0) break;
      body.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    return apiError(t, body);
  }

  // A PUT whose body is the next n bytes of the reader (an object, or one part of one).
  static base::Status putBody(Transfer& t, const Client& c, const std::string& key, Query query,
                              base::Reader& src, std::int64_t n) {
    // The headers leave before the body has been read, so its hash cannot be known yet and the
    // payload is declared unsigned.
    s3::prepare(t, c, "PUT", key, std::move(query), "UNSIGNED-PAYLOAD");
    curl_easy_setopt(t.easy(), CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(t.easy(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(n));
    // Lives on the stack, which is enough because expect runs the whole request before this
    // function returns.
    LimitedReader body(src, n);
    t.source(&body);
    return expect(t, {200});
  }

  // The declared length cut the upload short if the reader had more: that is no copy.
  static base::Status noMoreThan(base::Reader& src, std::int64_t size) {
    // Tries for one byte past the declared size; a read of 0 bytes means the reader has ended as
    // it should. The byte is consumed, so src is of no further use.
    std::byte extra[1];
    auto more = src.read(extra);
    if (!more) return std::unexpected(more.error());
    if (*more != 0) return base::failf("reader holds more than the declared {} bytes", size);
    return {};
  }

  static base::Status putSized(Transfer& t, const Client& c, const std::string& key,
                               base::Reader& src, std::int64_t size) {
    VN_TRY(putBody(t, c, key, {}, src, size));
    return noMoreThan(src, size);
  }

  // A file of known size in parts streamed from the reader, none held in memory.
  base::Status putLarge(const base::Context& ctx, Transfer& t, const Client& c,
                        const std::string& key, base::Reader& src, std::int64_t size) const {
    // S3 takes at most 10000 parts, so the part size grows with the file, rounded up. With a
    // configured size of 10 bytes, a file of 100001 bytes would need 10001 parts; (100001 + 9999)
    // / 10000 gives 11 bytes, which fits.
    auto part = std::max(static_cast<std::int64_t>(options_.partSize), (size + 9999) / 10000);
    return multipart(ctx, t, c, key,
                     [&](const std::string& uploadId, std::string& parts) -> base::Status {
                       std::int64_t left = size;
                       for (int number = 1; left > 0; ++number) {
                         // The last part takes what remains: 25 bytes in parts of 10 go out as 10,
                         // 10 and 5.
                         std::int64_t n = std::min(part, left);
                         VN_TRY_WRAP(putBody(t, c, key, partQuery(number, uploadId), src, n),
                                     fmt::format("upload part {}", number));
                         // Must come before the next putBody, which resets the transfer that still
                         // holds this part's ETag.
                         VN_TRY(addPart(t, number, parts));
                         left -= n;
                       }
                       // Runs before multipart sends the completion, so a reader with more data
                       // ends in an abort and no object is made from the cut-off parts.
                       return noMoreThan(src, size);
                     });
  }

  static Query partQuery(int number, const std::string& uploadId) {
    return {{"partNumber", std::to_string(number)}, {"uploadId", uploadId}};
  }

  // Records the part just sent for the completion request.
  static base::Status addPart(const Transfer& t, int number, std::string& parts) {
    auto etag = t.header("ETag");
    if (!etag) return base::failf("upload part {}: no ETag in the answer", number);
    // The ETag goes back just as the service sent it. Parts are appended in the order sent, which
    // gives the ascending part numbers that the completion request needs.
    parts += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", number, *etag);
    return {};
  }

  // Starts a multi-part upload, lets send put its parts, then completes it; on any failure
  // the upload is aborted so the service keeps no orphaned parts.
  template <typename Send>
  base::Status multipart(const base::Context& ctx, Transfer& t, const Client& c,
                         const std::string& key, Send send) const {
    VN_TRY_WRAP(post(t, c, key, {{"uploads", ""}}, ""), "start multi-part upload");
    pugi::xml_document doc;
    // The parse result is not looked at, since an answer that yields no id is caught by the check
    // below. Until an id is known there is nothing to abort, so both early returns skip that step.
    doc.load_buffer(t.body().data(), t.body().size());
    std::string uploadId = xml::childText(doc.document_element(), "UploadId");
    if (uploadId.empty()) return base::fail("start multi-part upload: no upload id");
    std::string parts;
    // send fills parts with the XML list that the completion below wraps. It is called once, which
    // lets putStream move its first chunk out of the closure's reach.
    base::Status st = send(uploadId, parts);
    if (st) {
      st = post(t, c, key, {{"uploadId", uploadId}},
                "<CompleteMultipartUpload>" + parts + "</CompleteMultipartUpload>");
      if (!st) st = std::unexpected(st.error().wrap("complete multi-part upload"));
    }
    // Also reached when the completion itself fails. abort returns nothing, so the caller gets the
    // error of the upload and not that of the clean-up.
    if (!st) abort(ctx, c, key, uploadId);
    return st;
  }

  // The first try goes on a context of its own: the job's may be why the upload failed. The
  // network loss that cut the upload may fail the abort as well, so it is tried again after
  // waits that double (about a minute in all), for as long as the job's context lives.
  void abort(const base::Context& ctx, const Client& c, const std::string& key,
             const std::string& uploadId) const {
    auto st = abortOnce(base::Context::background(), c, key, uploadId);
    auto wait = options_.abortRetryWait;
    // With a first wait of w the six waits add up to 63w (w, 2w, 4w, up to 32w). The loop ends
    // early on success or on a refusal that retrying cannot change.
    for (int retry = 0; !st && retryable(st.error()) && retry < kAbortRetries; ++retry) {
      if (!base::sleepFor(ctx, wait)) break;
      st = abortOnce(ctx, c, key, uploadId);
      wait *= 2;
    }
    if (!st)
      log::warn()
          .str("key", key)
          .str("upload_id", uploadId)
          .err(st.error())
          .msg("S3 multi-part upload left open: its abort failed");
  }

  static constexpr int kAbortRetries = 6;

  // A refusal that no retry changes comes back with kind Permission.
  static bool retryable(const base::Error& e) { return !e.is(base::ErrorKind::Permission); }

  // Done when the service answers or no longer knows the upload.
  base::Status abortOnce(const base::Context& parent, const Client& c, const std::string& key,
                         const std::string& uploadId) const {
    // The background context used for the first try sets no deadline of its own, so this one keeps
    // a dead connection from holding up the job's end.
    auto [ctx, cancel] = base::withTimeout(parent, std::chrono::seconds(30));
    auto t = open(ctx);
    s3::prepare(*t, c, "DELETE", key, {{"uploadId", uploadId}}, s3::kEmptyHash);
    base::Status st = t->perform();
    // Called before st is examined, so that it runs on both outcomes; status and body are read
    // from the transfer afterwards.
    cancel();
    VN_TRY(st);
    const long status = t->status();
    if ((status >= 200 && status < 300) || status == 404) return {};
    base::Error e = apiError(*t, t->body());
    // Server errors, a request timeout and throttling may pass, so they come back as they are.
    // Another status, such as 403, is given kind Permission, which makes retryable stop the loop.
    if (status >= 500 || status == 408 || status == 429) return std::unexpected(e);
    return base::fail(base::Error(e.message(), base::ErrorKind::Permission));
  }

  static base::Status putBuffer(Transfer& t, const Client& c, const std::string& key, Query query,
                                std::string data) {
    // The data is in memory here, so its real hash can be signed, unlike in putBody. Hash and size
    // are taken before data is moved into the reader, which would leave it without its contents.
    std::string hash = hexSha256(data);
    auto size = static_cast<curl_off_t>(data.size());
    base::StringReader body(std::move(data));
    s3::prepare(t, c, "PUT", key, std::move(query), hash);
    curl_easy_setopt(t.easy(), CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(t.easy(), CURLOPT_INFILESIZE_LARGE, size);
    t.source(&body);
    return expect(t, {200});
  }

  static base::Status post(Transfer& t, const Client& c, const std::string& key, Query query,
                           const std::string& body) {
    // Without a Content-Type of its own, curl would label the POST body as form data.
    s3::prepare(t, c, nullptr, key, std::move(query), hexSha256(body),
                {"Content-Type: application/xml"});
    curl_easy_setopt(t.easy(), CURLOPT_POST, 1L);
    // The size has to be set before CURLOPT_COPYPOSTFIELDS, because curl copies the body at that
    // call and uses the size to know how much. The copy also lets body go away afterwards.
    curl_easy_setopt(t.easy(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(t.easy(), CURLOPT_COPYPOSTFIELDS, body.c_str());
    return expect(t, {200});
  }

  // Reads up to n bytes (fewer only at the reader's end).
  static base::Result<std::string> chunk(const base::Context& ctx, base::Reader& src,
                                         std::size_t n) {
    std::string out(n, '\0');
    std::size_t have = 0;
    // A reader may give less than asked before its end, so reading goes on until n bytes are there
    // or a read gives 0. putStream relies on this: a chunk shorter than n means that the stream is
    // over.
    while (have < n) {
      VN_TRY(ctx.err());
      auto got = src.read(std::as_writable_bytes(std::span(out.data() + have, n - have)));
      if (!got) return std::unexpected(got.error());
      if (*got == 0) break;
      have += *got;
    }
    out.resize(have);
    return out;
  }

  // A stream of unknown length: one request when it fits in a part, else a multi-part
  // upload, so that no more than one part is held in memory.
  base::Status putStream(const base::Context& ctx, Transfer& t, const Client& c,
                         const std::string& key, base::Reader& src) const {
    VN_ASSIGN(first, chunk(ctx, src, options_.partSize));
    // A short first chunk is the whole stream, so one PUT does; an empty stream becomes an empty
    // object. A chunk of exactly partSize may have more behind it and takes the multi-part way.
    if (first.size() < options_.partSize) return putBuffer(t, c, key, {}, std::move(first));
    return multipart(
        ctx, t, c, key, [&](const std::string& uploadId, std::string& parts) -> base::Status {
          std::string part = std::move(first);
          // With parts of 8 bytes a stream of 20 goes out as 8, 8 and 4, and the empty chunk after
          // them ends the loop. A stream of 16 sends two parts and no empty third. Just the last
          // part can be short, as S3 demands a minimum size of the others.
          for (int number = 1; !part.empty(); ++number) {
            // Moving the part hands its memory to putBuffer, which lets go of it before the next
            // chunk is read.
            VN_TRY_WRAP(putBuffer(t, c, key, partQuery(number, uploadId), std::move(part)),
                        fmt::format("upload part {}", number));
            VN_TRY(addPart(t, number, parts));
            VN_ASSIGN(next, chunk(ctx, src, options_.partSize));
            part = std::move(next);
          }
          return {};
        });
  }

  S3Options options_;
};

}  // namespace

// Tests or callers with special needs can pass their own page size, part size, thresholds and
// waits; the overload below uses the defaults of S3Options.
std::shared_ptr<Handler> NewS3(S3Options options) {
  return std::make_shared<S3Handler>(options);
}

std::shared_ptr<Handler> NewS3() {
  return NewS3(S3Options{});
}

}  // namespace varnel::protocol
