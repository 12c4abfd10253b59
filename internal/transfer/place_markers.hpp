#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/protocol/handler.hpp"

// Where the paths of two sides cannot be compared (a share or a chroot on this machine, two
// protocols of one host), the folders themselves tell whether they are one: an empty file with
// a random dot-name, written in one side's base for a moment, is looked for through the other.
namespace varnel::transfer {

// Whether a listed path (at any depth) names a place marker: a job never copies, counts,
// shows or deletes one as an extra file.
bool isPlaceMarker(std::string_view relPath);

// How the names of an owner's (a pair's) markers begin.
std::string placeMarkerTag(std::string_view owner);

// Removes the place markers from a listing; their paths, in listing order.
std::vector<std::string> takePlaceMarkers(protocol::Listing& listing);

// One side of a job as the markers reach it.
struct MarkerSide {
  std::shared_ptr<protocol::Handler> handler;
  protocol::Endpoint ep;
};

// The markers of one run. Deleted on every way out; one that a killed run left behind is
// deleted by the next run of the same owner (pair) once seen in a base.
class PlaceMarkers {
 public:
  // Writes an empty marker in the destination's base, and one in the source's for a mirror
  // (its clean-up deletes what the destination holds beyond the source) or in the
  // destination's stead when that base takes no file.
  PlaceMarkers(const base::Context& ctx, MarkerSide src, MarkerSide dst, std::string_view owner,
               bool mirror);
  PlaceMarkers(const PlaceMarkers&) = delete;
  PlaceMarkers& operator=(const PlaceMarkers&) = delete;
  ~PlaceMarkers();

  // Whether any marker was written: otherwise the markers cannot tell.
  bool placed() const { return !srcName_.empty() || !dstName_.empty(); }
  // Whether the source's marker is to be looked for in the destination's tree.
  bool watchesDestination() const { return !srcName_.empty(); }

  // Looks into both bases (one folder listing each, and a look for the marker by its name):
  // whether a marker is seen through the other side. The owner's markers of earlier runs
  // listed there are deleted.
  bool seenAtBases(const base::Context& ctx);
  // Whether the scan's trees show a marker through the other side: the destination's in the
  // source tree (the destination is the source or lies in it), the source's in the
  // destination tree (the source lies in the destination).
  bool seenInTrees(const std::vector<std::string>& sourceMarkers,
                   const std::vector<std::string>& destMarkers) const;

  // Deletes the markers still in place.
  void remove(const base::Context& ctx);

 private:
  void sweep(const base::Context& ctx, MarkerSide& side, const std::vector<std::string>& names);

  MarkerSide src_;
  MarkerSide dst_;
  std::string owner_;
  std::string srcName_;
  std::string dstName_;
};

}  // namespace varnel::transfer
