#pragma once

#include <string_view>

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

}  // namespace varnel::protocol
