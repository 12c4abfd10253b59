#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "internal/base/error.hpp"
#include "internal/protocol/handler.hpp"

namespace varnel::protocol {

// A relative path from a listing is unsafe to write or delete when it has an empty, "." or ".."
// segment, a leading "/", a drive prefix ("C:"), a NUL byte or a line break (CR or LF). Handlers
// and the scanner use the same test so a hostile server cannot steer a write outside the
// destination's base, nor a name become a command of its own.
bool isUnsafeRelPath(std::string_view rel);

// One name of a directory listing that is no safe single path segment (the shapes above, or a
// "/" inside it).
bool isUnsafeName(std::string_view name);

// The reason a listed path that could leave the endpoint's base is skipped with.
inline constexpr std::string_view kUnsafePathReason = "unsafe path";

// A folder a tree listing cannot read: the listing is incomplete, and a skipped entry named
// after the folder ("." for the base) carries the cause, so the job shows what it left out. A
// folder that no longer exists only makes the listing incomplete.
void skipUnreadableFolder(Listing& out, std::string_view rel, const base::Error& cause);

// The reason a listed entry whose size is no size (negative, or past 64 bits) is skipped with.
inline constexpr std::string_view kInvalidSizeReason = "invalid size";

// A size as a listing's text gives it: "" or no number reads as 0, as servers leave a size out;
// a negative number or one past 64 bits reads as -1, which addListedFile skips.
std::int64_t parseListedSize(std::string_view text);

// Adds a file to a tree listing; one with a negative size, which no file has, is a skipped
// entry with kInvalidSizeReason instead, so no total or page counts it.
void addListedFile(Listing& out, FileInfo file);

// The bounds every recursive listing keeps, so a server that nests without end or repeats
// itself fails the listing instead of walking for ever (or past the end of the stack).
class WalkBounds {
 public:
  static constexpr std::size_t kMaxDepth = 256;

  // Before the folder rel ("a/b" below the base, "" for the base) is listed: fails with
  // "folder tree deeper than 256 levels: %s" when it lies deeper than kMaxDepth levels.
  static base::Status checkDepth(std::string_view rel);

  // Once a folder is listed, with the name its server gives the folder itself: fails with
  // "folder listed twice: %s" when this listing has walked that folder already (a server that
  // answers for a sub-folder with one it listed before). A walk whose folders are known only
  // by the path it took to them needs no such check: no path repeats, and the depth bound ends
  // a walk round a loop of links.
  base::Status checkNew(std::string_view rel, std::string identity);

  // As a listing takes in n more entries (files, folders, skipped names), at where (the folder
  // or base they came from): fails with listingTooLarge once it holds more than
  // kMaxListingEntries, so a tree that branches without end (2 wide, 200 deep) ends too. Safe to
  // call from several tasks at once.
  base::Status countEntries(std::size_t n, std::string_view where);

 private:
  std::unordered_set<std::string> walked_;
  std::atomic<std::size_t> entries_{0};
};

}  // namespace varnel::protocol
