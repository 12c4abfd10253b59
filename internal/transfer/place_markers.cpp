#include "internal/transfer/place_markers.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include "internal/base/io.hpp"
#include "internal/base/random.hpp"
#include "internal/log/log.hpp"

namespace varnel::transfer {

namespace {

constexpr std::string_view kPrefix = ".varnel-place-";
// The deletes on the way out of a stopped job run on a context of their own, this long.
constexpr auto kRemoveLimit = std::chrono::seconds(10);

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

// Writes an empty marker with a fresh name in the side's base; its name, or "" when the base
// takes no file.
std::string writeMarker(const base::Context& ctx, MarkerSide& side, const std::string& tag) {
  std::string name = tag + base::hexEncode(base::randomBytes(8));
  setLive(name, true);
  base::StringReader empty("");
  if (auto st = side.handler->WriteFile(ctx, side.ep, name, empty, 0); !st) {
    setLive(name, false);
    log::info().err(st.error()).msg("place marker: the base takes no file");
    return "";
  }
  return name;
}

void deleteMarker(const base::Context& ctx, MarkerSide& side, const std::string& name) {
  if (auto st = side.handler->DeleteFile(ctx, side.ep, name); !st)
    log::warn().str("file", name).err(st.error()).msg("place marker: delete failed");
}

// The markers among the names in the side's base; none when it cannot be read (the scan's
// listing still looks).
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
bool foundByName(const base::Context& ctx, MarkerSide& side, const std::string& name) {
  auto* stater = dynamic_cast<protocol::FileStater*>(side.handler.get());
  if (name.empty() || stater == nullptr) return false;
  auto state = stater->StatFile(ctx, side.ep, name);
  return state && state->has_value();
}

bool namedIn(const std::vector<std::string>& paths, const std::string& name) {
  if (name.empty()) return false;
  return std::any_of(paths.begin(), paths.end(),
                     [&](const std::string& p) { return nameOf(p) == name; });
}

}  // namespace

// A hash: the pair's id is not shown.
std::string placeMarkerTag(std::string_view owner) {
  return std::string(kPrefix) + base::hexEncode(base::sha256(owner).substr(0, 4)) + "-";
}

bool isPlaceMarker(std::string_view relPath) {
  return nameOf(relPath).starts_with(kPrefix);
}

std::vector<std::string> takePlaceMarkers(protocol::Listing& listing) {
  std::vector<std::string> taken;
  std::erase_if(listing.files, [&](protocol::FileInfo& f) {
    if (f.IsDir || !isPlaceMarker(f.Path)) return false;
    taken.push_back(std::move(f.Path));
    return true;
  });
  return taken;
}

PlaceMarkers::PlaceMarkers(const base::Context& ctx, MarkerSide src, MarkerSide dst,
                           std::string_view owner, bool mirror)
    : src_(std::move(src)), dst_(std::move(dst)), owner_(placeMarkerTag(owner)) {
  dstName_ = writeMarker(ctx, dst_, owner_);
  if (mirror || dstName_.empty()) srcName_ = writeMarker(ctx, src_, owner_);
}

PlaceMarkers::~PlaceMarkers() {
  if (!placed()) return;
  auto [ctx, stop] = base::withTimeout(base::Context::background(), kRemoveLimit);
  remove(ctx);
  stop();
}

bool PlaceMarkers::seenAtBases(const base::Context& ctx) {
  auto inSource = markersInBase(ctx, src_);
  auto inDest = markersInBase(ctx, dst_);
  const bool seen = namedIn(inSource, dstName_) || namedIn(inDest, srcName_) ||
                    foundByName(ctx, src_, dstName_) || foundByName(ctx, dst_, srcName_);
  sweep(ctx, src_, inSource);
  sweep(ctx, dst_, inDest);
  return seen;
}

bool PlaceMarkers::seenInTrees(const std::vector<std::string>& sourceMarkers,
                               const std::vector<std::string>& destMarkers) const {
  return namedIn(sourceMarkers, dstName_) || namedIn(destMarkers, srcName_);
}

void PlaceMarkers::remove(const base::Context& ctx) {
  for (auto [side, name] : {std::pair{&src_, &srcName_}, std::pair{&dst_, &dstName_}}) {
    if (name->empty()) continue;
    deleteMarker(ctx, *side, *name);
    setLive(*name, false);
    name->clear();
  }
}

void PlaceMarkers::sweep(const base::Context& ctx, MarkerSide& side,
                         const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (!name.starts_with(owner_) || isLive(name)) continue;
    // One base seen through both sides lists a leftover twice: the second delete finds none.
    if (auto st = side.handler->DeleteFile(ctx, side.ep, name); st)
      log::info().str("file", name).msg("place marker: deleted one an earlier run left");
  }
}

}  // namespace varnel::transfer
