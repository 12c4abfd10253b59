/*
 * Holds the tests that listed paths, sizes and whole walks must pass. The path tests split a name
 * at "/" and judge it segment by segment; the size functions turn a listing's text into a number
 * or a skipped entry. WalkBounds keeps the state of one listing, and a broken bound comes back as
 * an error, not as a skipped entry.
 */
#include "internal/protocol/relpath.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "internal/base/strings.hpp"

namespace varnel::protocol {

namespace {

bool hasDrivePrefix(std::string_view p) {
  // The cast matters: std::isalpha is undefined for a negative char, which bytes past 127 can be.
  return p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]));
}

bool badSegment(std::string_view seg) {
  return seg.empty() || seg == "." || seg == "..";
}

}  // namespace

bool isUnsafeRelPath(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || hasDrivePrefix(rel)) return true;
  if (rel.find('\0') != std::string_view::npos) return true;
  // A line break would end an FTP command that carries the path and start another.
  if (base::hasLineBreak(rel)) return true;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = rel.find('/', start);
    // With no slash left the count is oversized and substr clips it to the rest. "a/" ends in an
    // empty last segment and is refused.
    if (badSegment(rel.substr(start, slash - start))) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

bool isUnsafeName(std::string_view name) {
  return isUnsafeRelPath(name) || name.find('/') != std::string_view::npos;
}

void skipUnreadableFolder(Listing& out, std::string_view rel, const base::Error& cause) {
  out.complete = false;
  if (cause.is(base::ErrorKind::NotExist)) return;
  out.skipped.push_back(SkippedFile{rel.empty() ? "." : std::string(rel), 0,
                                    "folder could not be read: " + cause.message()});
}

std::int64_t parseListedSize(std::string_view text) {
  text = base::trimSpace(text);
  std::int64_t size = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), size);
  // Tested first, since an out-of-range number also moves end past its digits. Text after a number
  // is ignored, so "12 KB" reads as 12.
  if (err == std::errc::result_out_of_range) return -1;
  if (err != std::errc() || end == text.data()) return 0;
  return size < 0 ? -1 : size;
}

void addListedFile(Listing& out, FileInfo file) {
  if (file.Size >= 0) {
    out.files.push_back(std::move(file));
    return;
  }
  out.skipped.push_back(SkippedFile{std::move(file.Path), 0, std::string(kInvalidSizeReason)});
}

base::Status WalkBounds::checkDepth(std::string_view rel) {
  if (rel.empty()) return {};
  // Levels are slashes plus one: "a/b" has one slash and lies at depth 2.
  auto depth = static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/')) + 1;
  if (depth <= kMaxDepth) return {};
  return base::failf("folder tree deeper than {} levels: {}", kMaxDepth, rel);
}

base::Status WalkBounds::checkNew(std::string_view rel, std::string identity) {
  if (walked_.insert(std::move(identity)).second) return {};
  return base::failf("folder listed twice: {}", rel);
}

base::Status WalkBounds::countEntries(std::size_t n, std::string_view where) {
  // fetch_add returns the count before this call, so adding n gives the total this call reached,
  // even with others counting meanwhile.
  if (entries_.fetch_add(n) + n <= kMaxListingEntries) return {};
  return listingTooLarge(std::string(where));
}

}  // namespace varnel::protocol
