/*
 * Answers requests for files of an embedded tree. The constructor hashes the tree's files once
 * into a map from path to ETag and formats one shared modification time; serve then only reads
 * this state. A request goes through path lookup, the conditional headers and the range headers in
 * that order, so a 404 or 304 is settled before a range is parsed. The helpers between constructor
 * and serve are string functions that decide a match or compute offsets.
 */
#include "internal/http/static_files.hpp"

#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "internal/base/random.hpp"
#include "internal/base/slashpath.hpp"
#include "internal/base/strings.hpp"

namespace varnel::http {

std::string mimeType(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  auto it = types.find(base::toLower(path.substr(dot)));
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  std::string s(text);
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Trailing text fails the whole parse; timegm then reads the fields as UTC, whatever the local
  // time zone.
  if (!end || *end != '\0') return std::nullopt;
  return static_cast<std::int64_t>(timegm(&tm));
}

// lastModified_ is formatted from modSeconds_, so modSeconds_ must stay declared before it in the
// class. The tree is kept by reference and must outlive this object.
FileServer::FileServer(const base::embed::Tree& tree, base::SysTime modTime)
    : tree_(tree),
      modSeconds_(
          std::chrono::duration_cast<std::chrono::seconds>(modTime.time_since_epoch()).count()),
      lastModified_(formatHttpDate(modSeconds_)) {
  for (std::string_view path : tree_.list()) {
    auto data = tree_.open(path);
    etags_.emplace(
        std::string(path),
        fmt::format("\"{}\"", base::hexEncode(base::sha256(data.value_or(""))).substr(0, 20)));
  }
}

namespace {

bool safePath(std::string_view path) {
  if (path.empty() || path.starts_with('/') || path.find('\0') != std::string_view::npos)
    return false;
  // A path passes only if cleanPath leaves it unchanged, so other spellings of a file's path are
  // refused, not normalised.
  return base::cleanPath(path) == path;
}

bool etagListMatches(std::string_view list, std::string_view etag) {
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = base::trimSpace(list.substr(0, comma));
    // The weak mark is dropped because If-None-Match compares weakly: in W/"a", "b" both "a" and
    // "b" can match.
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == "*" || item == etag) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

struct ByteRange {
  std::uint64_t start;
  std::uint64_t length;
};

std::optional<std::uint64_t> parseNumber(std::string_view s) {
  // Nineteen digits reach at most 9999999999999999999, below the 64-bit limit of about 1.8e19, so
  // the sum cannot wrap.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

enum class RangeResult { Whole, Partial, Unsatisfiable };

// One "bytes=" range; several ranges are answered with the whole file.
RangeResult parseRange(std::string_view header, std::uint64_t size, ByteRange& out) {
  if (!header.starts_with("bytes=")) return RangeResult::Whole;
  std::string_view spec = base::trimSpace(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return RangeResult::Whole;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeResult::Unsatisfiable;
  auto first = base::trimSpace(spec.substr(0, dash));
  auto last = base::trimSpace(spec.substr(dash + 1));
  if (first.empty()) {
    auto n = parseNumber(last);
    if (!n || *n == 0 || size == 0) return RangeResult::Unsatisfiable;
    // A suffix longer than the file means the whole file: "-500" of 200 bytes gives start 0,
    // length 200.
    std::uint64_t len = std::min(*n, size);
    out = {size - len, len};
    return RangeResult::Partial;
  }
  auto start = parseNumber(first);
  // This also turns away an empty file, so size - 1 below cannot wrap. For 100 bytes, "90-500"
  // ends at 99 and gives start 90, length 10.
  if (!start || *start >= size) return RangeResult::Unsatisfiable;
  std::uint64_t end = size - 1;
  if (!last.empty()) {
    auto e = parseNumber(last);
    if (!e || *e < *start) return RangeResult::Unsatisfiable;
    end = std::min(*e, size - 1);
  }
  out = {*start, end - *start + 1};
  return RangeResult::Partial;
}

}  // namespace

void FileServer::serve(const Request& request, Response& response, std::string_view path) const {
  auto etagIt = etags_.find(path);
  if (!safePath(path) || etagIt == etags_.end())
    return writeError(response, 404, "404 page not found");
  auto data = tree_.open(path);
  if (!data) return writeError(response, 404, "404 page not found");
  const std::string& etag = etagIt->second;
  response.headers.set("Accept-Ranges", "bytes");
  response.headers.set("ETag", etag);
  response.headers.set("Last-Modified", lastModified_);

  bool notModified = false;
  // If-None-Match wins: when it is present the date is not looked at, even if no tag matches.
  if (auto inm = request.headers.find("If-None-Match")) {
    notModified = etagListMatches(*inm, etag);
  } else if (auto ims = request.headers.find("If-Modified-Since")) {
    auto t = parseHttpDate(*ims);
    // An unreadable date leaves notModified false, so the file is sent.
    notModified = t && modSeconds_ <= *t;
  }
  if (notModified && (request.method == "GET" || request.method == "HEAD")) {
    response.status = 304;
    return;
  }

  response.headers.set("Content-Type", mimeType(path));
  ByteRange range{};
  auto rangeHeader = request.headers.find("Range");
  auto ifRange = request.headers.find("If-Range");
  // If-Range must equal the tag or the date text exactly; otherwise the client's part may be of
  // other content and the whole file goes out.
  bool rangeAllowed = !ifRange || *ifRange == etag || *ifRange == lastModified_;
  RangeResult kind = rangeHeader && rangeAllowed ? parseRange(*rangeHeader, data->size(), range)
                                                 : RangeResult::Whole;
  if (kind == RangeResult::Unsatisfiable) {
    writeError(response, 416, "invalid range: failed to overlap");
    response.headers.set("Content-Range", fmt::format("bytes */{}", data->size()));
    return;
  }
  if (kind == RangeResult::Partial) {
    response.status = 206;
    response.headers.set(
        "Content-Range",
        fmt::format("bytes {}-{}/{}", range.start, range.start + range.length - 1, data->size()));
    response.setStaticBody(data->substr(range.start, range.length));
    return;
  }
  response.status = 200;
  response.setStaticBody(*data);
}

}  // namespace varnel::http
