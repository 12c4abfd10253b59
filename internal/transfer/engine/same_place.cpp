#include <fmt/format.h>

#include "internal/log/log.hpp"
#include "internal/transfer/engine/engine.hpp"
#include "internal/transfer/job_codes.hpp"
#include "internal/transfer/overlap.hpp"

// Whether a job's two sides are apart: compared as their servers see them where their paths
// can tell, else by markers written through one side and looked for through the other.
namespace varnel::transfer {

namespace {

JobOutcome sameLocation(const std::string& src, const std::string& dst) {
  return {kCodeSameLocation, fmt::format("Source and destination overlap: {} and {}", src, dst)};
}

}  // namespace

JobOutcome Engine::samePlace(Run& run, const JobSides& sides) {
  // Each side is looked at once, as its server sees it.
  const Place src = locate(run.ctx, sides.src.get(), sides.srcEp);
  const Place dst = locate(run.ctx, sides.dst.get(), sides.dstEp);
  const auto verdict = [&](bool same) {
    return same ? sameLocation(sides.srcEp.Path, sides.dstEp.Path) : JobOutcome{};
  };
  if (pathsComparable(src, dst)) return verdict(overlap(src, dst));

  // In every mode: a plain copy too writes over a file it reads when the destination cannot be
  // listed, or when the source lies inside the destination.
  auto markers = std::make_shared<PlaceMarkers>(run.ctx, MarkerSide{sides.src, sides.srcEp},
                                                MarkerSide{sides.dst, sides.dstEp}, run.pair->ID);
  if (markers->seenAtBases(run.ctx)) return verdict(true);
  // A resume has no scan to look further (its first run's did); a fresh run's scan looks
  // through the trees.
  if (run.resumed) return markers->placed() ? verdict(false) : verdict(overlap(src, dst));
  run.markers = std::move(markers);
  return {};
}

bool Engine::markersSeenInScan(Run& run, const JobSides& sides, const ScanResult& scan) {
  auto markers = std::move(run.markers);
  if (!markers) {
    // Where the paths decide no marker is written, but one a stopped run left is still swept.
    MarkerSide src{sides.src, sides.srcEp}, dst{sides.dst, sides.dstEp};
    const std::string tag = placeMarkerTag(run.pair->ID);
    sweepPlaceMarkers(run.ctx, src, scan.SourceMarkers, tag);
    sweepPlaceMarkers(run.ctx, dst, scan.DestMarkers, tag);
    return false;
  }
  const std::string mode = run.pair->Mode.empty() ? "copy" : run.pair->Mode;
  // The overwrite modes do not list the destination; a listing that failed, or skipped a
  // folder, may not hold the markers.
  const bool destListed = mode != "copy_overwrite" && mode != "move_overwrite" &&
                          !scan.DestListingError.has_value() && scan.DestComplete;
  const auto v =
      markers->afterScan(run.ctx, scan.SourceMarkers, destListed ? &scan.DestMarkers : nullptr);
  markers.reset();  // deleted before anything else happens
  if (!v.same && v.unproved.empty()) return false;
  auto [code, message] =
      v.same ? sameLocation(run.pair->SrcPath, run.pair->DstPath)
             : JobOutcome{kCodeSameLocation,
                          fmt::format("cannot tell the two sides apart: {}", v.unproved)};
  log::warn().str("job_id", run.jobID).str("code", code).msg(message);
  endEarly(run, code, message);
  return true;
}

}  // namespace varnel::transfer
