#include "internal/transfer/engine/source_identity.hpp"

#include <chrono>

#include "internal/log/log.hpp"

namespace varnel::transfer {

namespace {

protocol::FileStater* staterOf(protocol::Handler& h) {
  return dynamic_cast<protocol::FileStater*>(&h);
}

}  // namespace

SourceIdentity listedIdentity(const FileEntry& entry) {
  return {entry.Size, {entry.ModTime, entry.ModTimeUnit}, entry.SourceFile, entry.SourceChangeTime};
}

SourceIdentity identityAtStart(const base::Context& ctx, protocol::Handler& src,
                               const protocol::Endpoint& ep, const FileEntry& entry) {
  SourceIdentity id = listedIdentity(entry);
  auto* stater = staterOf(src);
  if (entry.ModTimeUnit <= std::chrono::seconds(1) || stater == nullptr) return id;
  auto now = stater->StatFile(ctx, ep, entry.RelPath);
  if (!now) {
    log::warn()
        .str("file", entry.RelPath)
        .err(now.error())
        .msg("source look before the copy failed");
    return id;
  }
  // A file gone since the listing fails its read.
  if (!*now || (*now)->ModTime == base::SysTime{}) return id;
  id.size = (*now)->Size;
  id.modTime = {(*now)->ModTime, (*now)->ModTimeUnit};
  id.looked = true;
  return id;
}

bool takeOpenedFile(SourceIdentity& id, const base::Reader& reader) {
  if (id.file || id.changeTime) return false;
  id.file = reader.localFile();
  id.changeTime = reader.localChangeTime();
  return id.file || id.changeTime;
}

base::Result<bool> sourceChanged(const base::Context& ctx, protocol::Handler& src,
                                 const protocol::Endpoint& ep, const std::string& rel,
                                 const SourceIdentity& id) {
  auto* stater = staterOf(src);
  if (stater == nullptr) return false;
  auto now = stater->StatFile(ctx, ep, rel);
  if (!now) return std::unexpected(now.error());
  if (!*now) return false;
  const protocol::FileState& f = **now;
  if (id.file && f.ID && *f.ID != *id.file) return true;
  if (id.changeTime && f.ChangeTime && *f.ChangeTime != *id.changeTime) return true;
  return f.Size != id.size || !protocol::sameModTime(id.modTime, {f.ModTime, f.ModTimeUnit});
}

}  // namespace varnel::transfer
