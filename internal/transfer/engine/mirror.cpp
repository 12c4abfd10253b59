#include "internal/log/log.hpp"
#include "internal/transfer/engine/engine.hpp"
#include "internal/transfer/overlap.hpp"

namespace varnel::transfer {

// Deletes the destination files the source lacks. Its failures never change the job's outcome.
void Engine::mirrorCleanup(const base::Context& ctx, const std::string& jobID,
                           const JobSides& sides) {
  auto extra = scanExtraDestFiles(ctx, *sides.src, *sides.dst, sides.srcEp, sides.dstEp);
  if (!extra) {
    log::error()
        .str("job_id", jobID)
        .err(extra.error())
        .msg("mirror cleanup: failed to scan extra dest files");
    return;
  }
  // A source listing that skipped something would make its files look extra.
  if (!extra->SourceComplete) {
    log::warn().str("job_id", jobID).msg("mirror clean-up skipped: source listing incomplete");
    return;
  }
  if (extra->Paths.empty()) {
    log::info().str("job_id", jobID).msg("mirror cleanup: no extra files to delete");
    return;
  }
  log::info()
      .str("job_id", jobID)
      .uinteger("extra_files", extra->Paths.size())
      .msg("mirror cleanup: deleting extra destination files");
  std::int64_t deleted = 0, failed = 0;
  SourceFence fence(ctx, *sides.src, sides.srcEp, *sides.dst, sides.dstEp);
  for (const auto& path : extra->Paths) {
    if (ctx.done()) break;
    // The source's own file, seen through the destination by another route: never deleted.
    if (fence.inSource(path)) {
      log::warn()
          .str("job_id", jobID)
          .str("file", path)
          .msg("mirror cleanup: kept, the destination file lies in the source folder");
      continue;
    }
    if (auto st = sides.dst->DeleteFile(ctx, sides.dstEp, path); !st) {
      log::error()
          .str("job_id", jobID)
          .str("file", path)
          .err(st.error())
          .msg("mirror cleanup: delete failed");
      ++failed;
      continue;
    }
    log::debug().str("job_id", jobID).str("file", path).msg("mirror cleanup: deleted");
    ++deleted;
  }
  log::info()
      .str("job_id", jobID)
      .integer("deleted", deleted)
      .integer("failed", failed)
      .msg("mirror cleanup complete");
}

}  // namespace varnel::transfer
