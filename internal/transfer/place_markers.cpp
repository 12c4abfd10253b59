#include "internal/transfer/place_markers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "internal/base/io.hpp"
#include "internal/base/random.hpp"
#include "internal/base/slashpath.hpp"
#include "internal/log/log.hpp"
#include "internal/protocol/local_fs.hpp"

namespace varnel::transfer {

namespace {

constexpr std::string_view kPrefix = ".varnel-place-";
// The deletes on the way out of a stopped job run on a context of their own, this long.
constexpr auto kRemoveLimit = std::chrono::seconds(10);
// Folders of the other side that may be a side's own: more than this many and the markers do
// not try (each costs a write, a look and a delete).
constexpr std::size_t kMaxProbes = 16;

// The markers this process has in place: a run of the same pair running at the same time
// must not take them for leftovers.
std::mutex liveMu;
std::set<std::string, std::less<>> liveNames;

void setLive(const std::string& name, bool live) {
  std::lock_guard lock(liveMu);
  if (live)
    liveNames.insert(name);
  else
    liveNames.erase(name);
}

bool isLive(std::string_view name) {
  std::lock_guard lock(liveMu);
  return liveNames.contains(name);
}

std::string_view nameOf(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string folderOf(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? "" : std::string(path.substr(0, slash));
}

bool isLocal(const MarkerSide& side) {
  return side.ep.Protocol == "local";
}

const char* sideWord(bool source) {
  return source ? "source" : "destination";
}

std::string freshName(const std::string& tag) {
  return tag + base::hexEncode(base::randomBytes(8));
}

// Writes an empty file at path of the side; the error when it takes none.
base::Status writeEmpty(const base::Context& ctx, MarkerSide& side, const std::string& path) {
  setLive(std::string(nameOf(path)), true);
  base::StringReader empty("");
  auto st = side.handler->WriteFile(ctx, side.ep, path, empty, 0);
  if (!st) setLive(std::string(nameOf(path)), false);
  return st;
}

// Writes an empty marker with a fresh name in the side's folder; its name, or "" when the
// folder takes no file.
std::string writeMarker(const base::Context& ctx, MarkerSide& side, const std::string& tag) {
  std::string name = freshName(tag);
  if (auto st = writeEmpty(ctx, side, name); !st) {
    log::info().err(st.error()).msg("place marker: the base takes no file");
    return "";
  }
  return name;
}

void deleteMarker(const base::Context& ctx, MarkerSide& side, const std::string& path) {
  if (auto st = side.handler->DeleteFile(ctx, side.ep, path); !st)
    log::warn().str("file", path).err(st.error()).msg("place marker: delete failed");
  setLive(std::string(nameOf(path)), false);
}

// The marker-like names among the files of the side's folder; none when it cannot be read
// (the scan's listing still looks).
std::vector<std::string> markersInBase(const base::Context& ctx, MarkerSide& side) {
  std::vector<std::string> names;
  auto entries = side.handler->ReadDir(ctx, side.ep, "");
  if (!entries) {
    log::info().err(entries.error()).msg("place marker: base not listed");
    return names;
  }
  for (const auto& e : *entries)
    if (!e.IsDir && isPlaceMarker(e.Path)) names.push_back(e.Path);
  return names;
}

// A server that leaves dot-files out of its listings still answers for one file by its name.
// A marker is an empty file: a folder, or a server that answers for any name with one, is not.
bool foundByName(const base::Context& ctx, MarkerSide& side, const std::string& path) {
  auto* stater = dynamic_cast<protocol::FileStater*>(side.handler.get());
  if (path.empty() || stater == nullptr) return false;
  auto state = stater->StatFile(ctx, side.ep, path);
  return state && state->has_value() && (*state)->Size == 0;
}

bool namedIn(const std::vector<std::string>& paths, std::string_view name) {
  if (name.empty()) return false;
  return std::any_of(paths.begin(), paths.end(),
                     [&](const std::string& p) { return nameOf(p) == name; });
}

// Whether a local side's folder, or one above it, holds name: the other side's folder is then
// this one or holds it. Looked for on the disk itself, which no server's cache stands before.
bool inLocalFolderOrAbove(const MarkerSide& side, const std::string& name) {
  if (name.empty() || !isLocal(side)) return false;
  auto real = protocol::localfs::realPath(side.ep.Path);
  if (!real || !real->starts_with('/')) return false;
  for (std::string dir = *real;; dir = base::dirName(dir)) {
    struct stat st {};
    if (::lstat(base::joinPath({dir, name}).c_str(), &st) == 0) return true;
    if (dir == "/") return false;
  }
}

// The paths of the tree's files whose names begin with tag.
std::vector<std::string> ownMarkers(const protocol::Listing& tree, std::string_view tag) {
  std::vector<std::string> paths;
  for (const auto& f : tree.files)
    if (!f.IsDir && nameOf(f.Path).starts_with(tag)) paths.push_back(f.Path);
  return paths;
}

// The side's tree; an error too when a folder of it could not be read (a marker may lie
// there).
base::Result<protocol::Listing> wholeTree(const base::Context& ctx, MarkerSide& side) {
  auto tree = side.handler->ListFiles(ctx, side.ep);
  if (!tree) return tree;
  if (!tree->complete) {
    if (tree->skipped.empty()) return base::fail("a folder could not be read");
    return base::fail(tree->skipped.front().Reason);
  }
  return tree;
}

// The names of the files directly in each folder of a tree ("" the base), the owner's markers
// (tag) left out.
std::map<std::string, std::set<std::string>> filesByFolder(const protocol::Listing& tree,
                                                           std::string_view tag) {
  std::map<std::string, std::set<std::string>> folders{{"", {}}};
  for (const auto& f : tree.files) {
    if (nameOf(f.Path).starts_with(tag)) continue;
    std::string folder = folderOf(f.Path);
    // Every folder above a file is a folder of the tree, though it may hold no file itself.
    for (std::string up = folder; !up.empty(); up = folderOf(up))
      folders.try_emplace(up);
    if (!f.IsDir) folders[folder].insert(std::string(nameOf(f.Path)));
  }
  return folders;
}

}  // namespace

// A hash: the pair's id is not shown.
std::string placeMarkerTag(std::string_view owner) {
  return std::string(kPrefix) + base::hexEncode(base::sha256(owner).substr(0, 4)) + "-";
}

bool isPlaceMarker(std::string_view relPath) {
  return nameOf(relPath).starts_with(kPrefix);
}

std::vector<std::string> takePlaceMarkers(protocol::Listing& listing, std::string_view tag) {
  std::vector<std::string> taken;
  if (tag.empty()) return taken;
  std::erase_if(listing.files, [&](protocol::FileInfo& f) {
    if (f.IsDir || !nameOf(f.Path).starts_with(tag)) return false;
    taken.push_back(std::move(f.Path));
    return true;
  });
  return taken;
}

void sweepPlaceMarkers(const base::Context& ctx, MarkerSide& side,
                       const std::vector<std::string>& paths, std::string_view tag) {
  for (const auto& path : paths) {
    if (tag.empty() || !nameOf(path).starts_with(tag) || isLive(nameOf(path))) continue;
    // One folder seen through both sides lists a leftover twice: the second delete finds none.
    if (auto st = side.handler->DeleteFile(ctx, side.ep, path); st)
      log::info().str("file", path).msg("place marker: deleted one an earlier run left");
  }
}

PlaceMarkers::PlaceMarkers(const base::Context& ctx, MarkerSide src, MarkerSide dst,
                           std::string_view owner)
    : src_(std::move(src)), dst_(std::move(dst)), tag_(placeMarkerTag(owner)) {
  dstName_ = writeMarker(ctx, dst_, tag_);
  srcName_ = writeMarker(ctx, src_, tag_);
}

PlaceMarkers::~PlaceMarkers() {
  if (!placed() && probes_.empty()) return;
  auto [ctx, stop] = base::withTimeout(base::Context::background(), kRemoveLimit);
  remove(ctx);
  stop();
}

bool PlaceMarkers::seenAtBases(const base::Context& ctx) {
  auto inSource = markersInBase(ctx, src_);
  auto inDest = markersInBase(ctx, dst_);
  const bool seen = namedIn(inSource, dstName_) || namedIn(inDest, srcName_) ||
                    foundByName(ctx, src_, dstName_) || foundByName(ctx, dst_, srcName_) ||
                    inLocalFolderOrAbove(src_, dstName_) || inLocalFolderOrAbove(dst_, srcName_);
  sweepPlaceMarkers(ctx, src_, inSource, tag_);
  sweepPlaceMarkers(ctx, dst_, inDest, tag_);
  return seen;
}

const protocol::Listing* PlaceMarkers::destTree(const base::Context& ctx, std::string& err) {
  if (!destTree_ && destTreeError_.empty()) {
    auto tree = wholeTree(ctx, dst_);
    if (!tree)
      destTreeError_ = tree.error().message();
    else
      destTree_ = std::move(*tree);
  }
  err = destTreeError_;
  return destTree_ ? &*destTree_ : nullptr;
}

MarkerVerdict PlaceMarkers::afterScan(const base::Context& ctx,
                                      const std::vector<std::string>& sourceMarkers,
                                      const std::vector<std::string>* destMarkers) {
  MarkerVerdict v;
  sweepPlaceMarkers(ctx, src_, sourceMarkers, tag_);
  // The destination's marker in the source's tree: the destination is the source or in it.
  if (namedIn(sourceMarkers, dstName_)) {
    v.same = true;
    return v;
  }
  // A local source is inside the destination only if the destination's marker lies above it,
  // which the bases looked at; else the destination's tree tells.
  const bool srcBelowSeen = isLocal(src_) && !dstName_.empty();
  std::vector<std::string> listedMarkers;
  std::string treeErr;
  if (destMarkers == nullptr && !srcBelowSeen) {
    if (const auto* tree = destTree(ctx, treeErr)) {
      listedMarkers = ownMarkers(*tree, tag_);
      destMarkers = &listedMarkers;
    }
  }
  if (destMarkers != nullptr) {
    sweepPlaceMarkers(ctx, dst_, *destMarkers, tag_);
    if (namedIn(*destMarkers, srcName_)) {
      v.same = true;
      return v;
    }
  }

  // The destination inside the source: its marker was looked for in the source's tree, or a
  // local destination's folders were searched for the source's.
  const bool destApart = !dstName_.empty() || (isLocal(dst_) && !srcName_.empty());
  if (!destApart && !provedNotWithin(ctx, dst_, src_, false, v)) return v;
  const bool srcApart = srcBelowSeen || (!srcName_.empty() && destMarkers != nullptr);
  if (!srcApart && !provedNotWithin(ctx, src_, dst_, true, v)) return v;
  return v;
}

bool PlaceMarkers::provedNotWithin(const base::Context& ctx, MarkerSide& inner, MarkerSide& outer,
                                   bool innerIsSource, MarkerVerdict& v) {
  const char* innerWord = sideWord(innerIsSource);
  const char* outerWord = sideWord(!innerIsSource);
  const auto unproved = [&](std::string why) {
    v.unproved = std::move(why);
    return false;
  };
  auto root = inner.handler->ReadDir(ctx, inner.ep, "");
  if (!root)
    return unproved(
        fmt::format("the {}'s folder cannot be listed: {}", innerWord, root.error().message()));
  std::set<std::string> files;
  bool empty = true;
  for (const auto& e : *root) {
    if (nameOf(e.Path).starts_with(tag_)) continue;
    empty = false;
    if (!e.IsDir) files.insert(std::string(nameOf(e.Path)));
  }
  // An empty folder holds nothing a job could write over or delete.
  if (empty) return true;

  std::optional<protocol::Listing> sourceTree;
  const protocol::Listing* tree = nullptr;
  std::string treeErr;
  if (innerIsSource) {
    tree = destTree(ctx, treeErr);
  } else if (auto listed = wholeTree(ctx, outer); listed) {
    sourceTree = std::move(*listed);
    tree = &*sourceTree;
  } else {
    treeErr = listed.error().message();
  }
  if (tree == nullptr)
    return unproved(fmt::format("the {}'s folders cannot be listed: {}", outerWord, treeErr));

  // inner's folder, were it one of outer's, would be one whose files are inner's files.
  std::vector<std::string> candidates;
  for (const auto& [folder, names] : filesByFolder(*tree, tag_))
    if (names == files) candidates.push_back(folder);
  if (candidates.size() > kMaxProbes)
    return unproved(fmt::format("the {}'s folder matches {} folders of the {}", innerWord,
                                candidates.size(), outerWord));
  std::vector<std::string> names;
  for (const auto& folder : candidates) {
    std::string name = freshName(tag_);
    std::string path = folder.empty() ? name : folder + "/" + name;
    if (auto st = writeEmpty(ctx, outer, path); !st)
      return unproved(
          fmt::format("a folder of the {} takes no marker: {}", outerWord, st.error().message()));
    probes_.emplace_back(&outer, path);
    names.push_back(std::move(name));
  }
  if (names.empty()) return true;
  auto seenIn = markersInBase(ctx, inner);
  v.same = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    return namedIn(seenIn, name) || foundByName(ctx, inner, name);
  });
  return !v.same;
}

void PlaceMarkers::remove(const base::Context& ctx) {
  for (auto [side, name] : {std::pair{&src_, &srcName_}, std::pair{&dst_, &dstName_}}) {
    if (name->empty()) continue;
    deleteMarker(ctx, *side, *name);
    name->clear();
  }
  for (auto& [side, path] : probes_)
    deleteMarker(ctx, *side, path);
  probes_.clear();
}

}  // namespace varnel::transfer
