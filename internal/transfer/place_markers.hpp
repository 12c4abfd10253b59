#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/protocol/handler.hpp"

// Where the paths of two sides cannot be compared (a share or a chroot on this machine, two
// protocols of one host), the folders themselves tell whether they are one: an empty file with
// a random dot-name, written in one side's folder for a moment, is looked for through the other.
namespace varnel::transfer {

// Whether a path's name begins as every marker's does (a user's file may begin so too).
bool isPlaceMarker(std::string_view relPath);

// How the names of an owner's (a pair's) markers begin.
std::string placeMarkerTag(std::string_view owner);

// Removes the markers whose names begin with tag (one owner's) from a listing; their paths, in
// listing order. Any other name is the user's file and stays. An empty tag takes none.
std::vector<std::string> takePlaceMarkers(protocol::Listing& listing, std::string_view tag);

// One side of a job as the markers reach it.
struct MarkerSide {
  std::shared_ptr<protocol::Handler> handler;
  protocol::Endpoint ep;
};

// Deletes the owner's markers found at paths of side (left by a run that was stopped), but
// none that a run of this process still has in place.
void sweepPlaceMarkers(const base::Context& ctx, MarkerSide& side,
                       const std::vector<std::string>& paths, std::string_view tag);

// What the markers tell once the scan has listed the trees.
struct MarkerVerdict {
  bool same = false;
  // Why nothing could prove the two sides apart; empty when something did.
  std::string unproved;
};

// The markers of one run: one written through each side in its folder, deleted on every way
// out. The destination lies in the source (or is it) when the destination's marker shows in
// the source's tree; the source lies in the destination when the source's shows in the
// destination's tree. A local side is searched only for markers written through the other
// side (a caching server does not show a file written behind its back): a local folder inside
// the other side has that side's marker in one of the folders above it.
class PlaceMarkers {
 public:
  PlaceMarkers(const base::Context& ctx, MarkerSide src, MarkerSide dst, std::string_view owner);
  PlaceMarkers(const PlaceMarkers&) = delete;
  PlaceMarkers& operator=(const PlaceMarkers&) = delete;
  ~PlaceMarkers();

  // Whether any marker was written.
  bool placed() const { return !srcName_.empty() || !dstName_.empty(); }
  const std::string& tag() const { return tag_; }

  // Looks into both folders (one listing each, a look for the marker by its name) and, for a
  // local side, into the folders above it: whether a marker is seen through the other side.
  // The owner's markers of earlier runs listed there are deleted.
  bool seenAtBases(const base::Context& ctx);

  // After the scan: sourceMarkers are the owner's markers the source's tree held, destMarkers
  // the destination's (none when the scan did not list the destination: it is then listed
  // here where the verdict needs it). A side whose marker could not be written, or whose tree
  // could not be listed, is proved apart another way: markers written through the other side
  // into each of its folders whose files match this side's folder, looked for in that folder.
  MarkerVerdict afterScan(const base::Context& ctx, const std::vector<std::string>& sourceMarkers,
                          const std::vector<std::string>* destMarkers);

  // Deletes the markers still in place.
  void remove(const base::Context& ctx);

 private:
  // Whether inner's folder is proved to be neither outer's nor inside it, by markers written
  // through outer into each of its folders that could be inner's; when not, v says why (or
  // that it is).
  bool provedNotWithin(const base::Context& ctx, MarkerSide& inner, MarkerSide& outer,
                       bool innerIsSource, MarkerVerdict& v);
  // The destination's tree, listed once; null when it cannot be (the cause in err).
  const protocol::Listing* destTree(const base::Context& ctx, std::string& err);

  MarkerSide src_;
  MarkerSide dst_;
  std::string tag_;
  std::string srcName_;
  std::string dstName_;
  std::optional<protocol::Listing> destTree_;
  std::string destTreeError_;
  // Markers written deeper to prove a side apart: through which side, and where.
  std::vector<std::pair<MarkerSide*, std::string>> probes_;
};

}  // namespace varnel::transfer
