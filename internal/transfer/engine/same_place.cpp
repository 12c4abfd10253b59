#include <fmt/format.h>

#include "internal/log/log.hpp"
#include "internal/transfer/engine/engine.hpp"
#include "internal/transfer/errors.hpp"
#include "internal/transfer/job_codes.hpp"
#include "internal/transfer/overlap.hpp"

// Whether a job's two sides are apart: compared as their servers see them where their paths
// can tell, else by markers written through one side and looked for through the other.
namespace varnel::transfer {

namespace {

std::pair<std::string, std::string> sameLocation(const std::string& src, const std::string& dst) {
  return {kCodeSameLocation, fmt::format("Source and destination overlap: {} and {}", src, dst)};
}

}  // namespace

std::pair<std::string, std::string> Engine::samePlace(Run& run, const JobSides& sides) {
  const std::string mode = run.pair->Mode.empty() ? "copy" : run.pair->Mode;
  // Each side is looked at once, as its server sees it.
  const Place src = locate(run.ctx, sides.src.get(), sides.srcEp);
  const Place dst = locate(run.ctx, sides.dst.get(), sides.dstEp);
  const bool byPaths = overlap(src, dst);
  const auto verdict = [&](bool same) {
    return same ? sameLocation(sides.srcEp.Path, sides.dstEp.Path)
                : std::pair<std::string, std::string>{};
  };
  // A plain copy overwrites and deletes nothing: the markers only confirm what the paths say.
  if (pathsComparable(src, dst) || (mode == "copy" && !byPaths)) return verdict(byPaths);

  // Only a fresh mirror run cleans up (a resume copies the unfinished files only).
  const bool cleansUp = mode == "sync_mirror" && !run.resumed;
  auto markers =
      std::make_shared<PlaceMarkers>(run.ctx, MarkerSide{sides.src, sides.srcEp},
                                     MarkerSide{sides.dst, sides.dstEp}, run.pair->ID, cleansUp);
  // Neither base takes a file: the paths are all there is to go by.
  if (!markers->placed()) return verdict(byPaths);
  if (markers->seenAtBases(run.ctx)) return verdict(true);
  // A resume has no scan to look further; a fresh run's scan looks through the trees.
  if (!run.resumed) run.markers = std::move(markers);
  return {};
}

bool Engine::markersSeenInScan(Run& run, const ScanResult& scan) {
  auto markers = std::move(run.markers);
  if (!markers) return false;
  const bool seen = markers->seenInTrees(scan.SourceMarkers, scan.DestMarkers);
  const bool unseen = markers->watchesDestination() && scan.DestListingError.has_value();
  markers.reset();  // deleted before anything else happens
  if (seen) {
    auto [code, message] = sameLocation(run.pair->SrcPath, run.pair->DstPath);
    log::warn().str("job_id", run.jobID).str("code", code).msg(message);
    endEarly(run, code, message);
    return true;
  }
  // The clean-up would delete on a picture of the destination that was never checked.
  if (unseen) {
    const auto& err = *scan.DestListingError;
    endEarly(run, kCodeScanError,
             fmt::format("Scan failed \u2014 {}: {}", ClassifyError(err).Title, err.message()));
    return true;
  }
  return false;
}

}  // namespace varnel::transfer
