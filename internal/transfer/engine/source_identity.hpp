#pragma once

// Whether a source still is the file a copy read. A copy knows its source by the size and time
// it is copied as and, for a local file, by the file it opened and that file's change time then;
// after the copy one more look tells whether the source changed while it was read.

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/io.hpp"
#include "internal/protocol/handler.hpp"
#include "internal/transfer/scanner.hpp"

namespace varnel::transfer {

struct SourceIdentity {
  std::int64_t size = 0;
  protocol::StampedTime modTime{};
  // A local source: the file the copy opened, and its change time then.
  std::optional<base::FileID> file{};
  std::optional<base::SysTime> changeTime{};
  // The time came from a fresh look, not from the listing.
  bool looked = false;
};

// The entry as listed, with the local file and change time a resumed entry's copy began with.
SourceIdentity listedIdentity(const FileEntry& entry);

// The entry as listed (listedIdentity). Where the listing gives its time more coarsely than a
// second (FTP's LIST gives minutes), a fresh look at the file gives size and time instead, so a
// change within the listed minute still shows; a look that fails leaves the listed ones.
SourceIdentity identityAtStart(const base::Context& ctx, protocol::Handler& src,
                               const protocol::Endpoint& ep, const FileEntry& entry);

// Takes what the reader knows of the local file it opened, unless id already names the file
// (a resumed copy is checked against the file its first part was read from); true when it took
// them, so they are what the file's row must keep.
bool takeOpenedFile(SourceIdentity& id, const base::Reader& reader);

// Whether the source no longer is the file `id` names: another size or time, another file
// under its path, or a later change time. A source that is gone counts as unchanged (what was
// read of it is one version), and so does one whose handler cannot look.
base::Result<bool> sourceChanged(const base::Context& ctx, protocol::Handler& src,
                                 const protocol::Endpoint& ep, const std::string& rel,
                                 const SourceIdentity& id);

}  // namespace varnel::transfer
