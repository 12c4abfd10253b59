#include "internal/transfer/engine/worker.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/slashpath.hpp"
#include "internal/log/log.hpp"
#include "internal/transfer/engine/file_rows.hpp"
#include "internal/transfer/engine/source_identity.hpp"
#include "internal/transfer/engine/source_reader.hpp"
#include "internal/transfer/engine/test_seam.hpp"

namespace varnel::transfer {

namespace {

bool isMoveMode(std::string_view mode) {
  return mode == "move" || mode == "move_overwrite";
}

// The destination file's size; 0 when the handler cannot tell.
std::int64_t getDestFileSize(const base::Context& ctx, protocol::Handler& dst,
                             const std::string& relPath, const protocol::Endpoint& ep) {
  auto* sizer = dynamic_cast<protocol::FileSizer*>(&dst);
  if (sizer == nullptr) return 0;
  auto size = sizer->FileSize(ctx, ep, relPath);
  return size ? *size : 0;
}

// Only a destination that can be measured and continued is worth the mark that a write
// began: elsewhere a resume writes the whole file again anyway.
bool keepsWriteMark(protocol::Handler& dst) {
  return dynamic_cast<protocol::ResumableWriter*>(&dst) != nullptr &&
         dynamic_cast<protocol::FileSizer*>(&dst) != nullptr;
}

// Where the copy starts: the resume offset, or 0 (with a warning) where a side cannot go on
// from an offset, so the file is copied whole.
std::int64_t startOffset(const JobSides& sides, const FileEntry& entry) {
  if (entry.ResumeOffset <= 0) return 0;
  if (dynamic_cast<protocol::ResumableReader*>(sides.src.get()) == nullptr) {
    log::warn()
        .str("file", entry.RelPath)
        .str("proto", sides.src->Name())
        .msg("resume: src has no ReadFileAt, restarting from zero");
    return 0;
  }
  if (dynamic_cast<protocol::ResumableWriter*>(sides.dst.get()) == nullptr) {
    log::warn()
        .str("file", entry.RelPath)
        .str("proto", sides.dst->Name())
        .msg("resume: dst has no WriteFileAt, full rewrite");
    return 0;
  }
  return entry.ResumeOffset;
}

// The error of a file whose job was stopped.
std::unexpected<base::Error> stopped(const base::Context& ctx, const std::string& rel) {
  base::Status st = ctx.err();
  base::Error cause = st ? base::Error("context canceled") : st.error();
  return std::unexpected(cause.wrapf("copy {}", rel));
}

struct Counters {
  std::atomic<std::int64_t> done{0};
  std::atomic<std::int64_t> failed{0};
  std::atomic<std::int64_t> bytes{0};
  // done + failed, counted separately so each multiple of the interval is seen by one worker.
  std::atomic<std::int64_t> handled{0};
};

// One job's pool at work: the files it hands out, their rows and the counts.
class Pool {
 public:
  Pool(const base::Context& ctx, const PoolEnv& env, const PoolJob& job)
      : ctx_(ctx),
        env_(env),
        job_(job),
        rows_(env.db, env.queries, ctx),
        interval_(std::max<std::int64_t>(1, static_cast<std::int64_t>(job.manifest.size() / 10))),
        move_(isMoveMode(job.mode)) {}

  PoolResult run();

 private:
  void work(int worker);
  // The bytes copied (the size less the offset it continued from); job_.live takes them as
  // they are read, and gives them back when the file fails.
  base::Result<std::int64_t> transferFile(int worker, const FileEntry& entry);
  base::Result<std::int64_t> finishCopy(int worker, const FileEntry& entry,
                                        const SourceIdentity& source, std::int64_t copied);
  // Fails the file's row; written: bytes of this file may be at the destination.
  void failRow(const FileEntry& entry, std::string message, bool written, bool answers = true);
  // Removes the destination a copy wrote of a source that changed while it was read.
  void removeCopy(int worker, const std::string& rel);
  void updateProgress(std::int64_t done, std::int64_t failed, std::int64_t bytes);

  const base::Context& ctx_;
  const PoolEnv& env_;
  const PoolJob& job_;
  FileRowWriter rows_;
  const std::int64_t interval_;
  const bool move_;
  Counters c_;
  std::atomic<std::size_t> next_{0};
};

PoolResult Pool::run() {
  const int streams = env_.streams > 0 ? env_.streams : 2;
  const auto workers =
      std::min<std::size_t>(static_cast<std::size_t>(streams), job_.manifest.size());
  {
    // Rows of small files are written in batches; this writes a batch that is not full yet.
    auto [stopCtx, stopFlusher] = base::withCancel(base::Context::background());
    std::jthread flusher([this, stopCtx = stopCtx] {
      while (!stopCtx.waitUntil(base::Clock::now() + FileRowWriter::kFlushPeriod))
        rows_.flush();
    });
    std::vector<std::jthread> pool;
    pool.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w)
      pool.emplace_back([this, w] { work(static_cast<int>(w)); });
    pool.clear();  // joins
    stopFlusher();
  }

#ifdef VARNEL_TEST_SEAMS
  seam::holdWhile(ctx_, seam::kHoldRows);
#endif
  PoolResult result{c_.done.load(), c_.failed.load(), c_.bytes.load()};
  updateProgress(result.done, result.failed, result.bytes);
  return result;
}

void Pool::work(int worker) {
  for (;;) {
    std::size_t i = next_.fetch_add(1);
    if (i >= job_.manifest.size() || ctx_.done()) return;  // what remains stays PENDING
    const FileEntry& entry = job_.manifest[i];
    auto copied = transferFile(worker, entry);
    // A destination whose server writes a file only from its start lost the prefix the resume
    // went on from: the file is copied again from 0 at once, not left for another resume.
    if (!copied && entry.ResumeOffset > 0 && copied.error().is(base::ErrorKind::Unsupported)) {
      FileEntry whole = entry;
      whole.ResumeOffset = 0;
      copied = transferFile(worker, whole);
    }
    if (!copied) {
      c_.failed.fetch_add(1);
      log::error()
          .integer("worker", worker)
          .str("file", entry.RelPath)
          .err(copied.error())
          .msg("transfer failed");
    } else {
      c_.done.fetch_add(1);
      c_.bytes.fetch_add(*copied);
    }
    if ((c_.handled.fetch_add(1) + 1) % interval_ == 0)
      updateProgress(c_.done.load(), c_.failed.load(), c_.bytes.load());
  }
}

void Pool::failRow(const FileEntry& entry, std::string message, bool written, bool answers) {
  // What a failure leaves to resume from: a positive mark wherever bytes of this file were
  // written, also when the destination cannot be measured now (a peer that went down). One
  // that gave no answer within its limit is not asked: a new session would wait its dial out.
  const JobSides& sides = job_.sides;
  std::int64_t mark = 0;
  if (written && keepsWriteMark(*sides.dst))
    mark = std::max<std::int64_t>(
        1, answers ? getDestFileSize(ctx_, *sides.dst, entry.RelPath, sides.dstEp) : 0);
  rows_.failed(entry.ID, std::move(message), mark);
}

base::Result<std::int64_t> Pool::transferFile(int worker, const FileEntry& entry) {
  const JobSides& sides = job_.sides;
  const std::string& rel = entry.RelPath;
  const bool keepMark = keepsWriteMark(*sides.dst);
  // A continued file's destination holds bytes of this file's earlier write from the start.
  const bool continued = entry.ResumeOffset > 0 && keepMark;
  rows_.transferring(entry.ID);
  if (continued) rows_.writeBegun(entry.ID);
  log::debug()
      .integer("worker", worker)
      .str("file", rel)
      .integer("size", entry.Size)
      .integer("offset", std::max<std::int64_t>(0, entry.ResumeOffset))
      .msg("transferring");

  // A move stopped once its copy was whole: only the look at the source and the delete are left.
  if (move_ && entry.ResumeOffset > 0 && entry.ResumeOffset == entry.Size)
    return finishCopy(worker, entry, listedIdentity(entry), 0);

  if (auto folder = destFolder(rel); folder != "." && !folder.empty()) {
    if (auto st = sides.dst->MkdirAll(ctx_, sides.dstEp, folder); !st) {
      failRow(entry, fmt::format("mkdir: {}", st.error().message()), continued);
      return std::unexpected(st.error().wrapf("mkdir {}", folder));
    }
  }

  SourceIdentity identity = identityAtStart(ctx_, *sides.src, sides.srcEp, entry);
  if (identity.size != entry.Size) {
    rows_.failed(entry.ID, std::string(move_ ? kSourceChangedKept : kSourceChanged));
    return base::failf("copy {}: {}", rel, kSourceChanged);
  }
  if (identity.looked) rows_.baseline(entry.ID, identity.modTime.at, identity.modTime.unit);

  const std::int64_t offset = startOffset(sides, entry);
  auto* readAt = dynamic_cast<protocol::ResumableReader*>(sides.src.get());
  auto* writeAt = dynamic_cast<protocol::ResumableWriter*>(sides.dst.get());
  auto reader = offset == 0 ? sides.src->ReadFile(ctx_, sides.srcEp, rel)
                            : readAt->ReadFileAt(ctx_, sides.srcEp, rel, offset);
  if (!reader) {
    failRow(entry, fmt::format("read: {}", reader.error().message()), continued);
    return std::unexpected(reader.error().wrapf("read {}", rel));
  }
  if (takeOpenedFile(identity, **reader))
    rows_.sourceFile(entry.ID, identity.file, identity.changeTime);
  // Unlimited jobs get their reader back unwrapped, so a local copy stays in the kernel.
  auto source = env_.bw.WrapReader(ctx_, job_.jobID, std::move(*reader));
#ifdef VARNEL_TEST_SEAMS
  seam::holdWhile(ctx_, seam::kHoldWrites);
#endif
  SourceReader counted(
      *source, entry.Size - offset, entry.Size,
      [&] {
        if (keepMark) rows_.writeBegun(entry.ID);
      },
      &job_.live);
  auto written = offset == 0
                     ? sides.dst->WriteFile(ctx_, sides.dstEp, rel, counted, entry.Size)
                     : writeAt->WriteFileAt(ctx_, sides.dstEp, rel, counted, offset, entry.Size);
  (void)source->close();
  // The destination then holds a part of a file of no known length: never a place to resume.
  if (counted.overran()) {
    counted.forget();
    rows_.failed(entry.ID, counted.overrunError().message());
    return std::unexpected(counted.overrunError().wrapf("write {}", rel));
  }
  if (!written) {
    counted.forget();
    failRow(entry, fmt::format("write: {}", written.error().message()),
            counted.begun() || continued, !written.error().is(base::ErrorKind::DeadlineExceeded));
    return std::unexpected(written.error().wrapf("write {}", rel));
  }
  // A file that changed between the listing and the copy (or was read while being
  // overwritten) delivers fewer bytes than listed: that copy is not the file and must not
  // count.
  if (offset + counted.count() != entry.Size) {
    counted.forget();
    auto err = base::Error(
        fmt::format("short copy: {} of {} bytes", offset + counted.count(), entry.Size));
    rows_.failed(entry.ID, err.message());
    return std::unexpected(err.wrapf("write {}", rel));
  }
  auto finished = finishCopy(worker, entry, identity, counted.count());
  if (!finished) counted.forget();
  return finished;
}

// A copy counts only while its source still is the file that was read: one that changed while
// it was copied fails, and the destination it left is removed, so no later run takes it for a
// whole copy. A move then deletes its source, and its row turns DONE only once that is done: a
// move stopped before leaves its row unfinished, for a resume to look and delete.
base::Result<std::int64_t> Pool::finishCopy(int worker, const FileEntry& entry,
                                            const SourceIdentity& source, std::int64_t copied) {
  const JobSides& sides = job_.sides;
  const std::string& rel = entry.RelPath;
#ifdef VARNEL_TEST_SEAMS
  if (move_) seam::holdWhile(ctx_, seam::kHoldDeletes);
#endif
  // Stopped here, the row stays as it is: a resume measures the copy and looks again.
  if (ctx_.done()) return stopped(ctx_, rel);
  auto changed = sourceChanged(ctx_, *sides.src, sides.srcEp, rel, source);
  if (!changed && ctx_.done()) return stopped(ctx_, rel);
  if (!changed || *changed) {
    std::string message = !changed ? fmt::format("look at source: {}", changed.error().message())
                          : move_  ? std::string(kSourceChangedKept)
                                   : std::string(kSourceChanged);
    removeCopy(worker, rel);
    rows_.failed(entry.ID, message);
    return base::failf("copy {}: {}", rel, message);
  }
  if (move_) {
    if (auto st = sides.src->DeleteFile(ctx_, sides.srcEp, rel); !st) {
      failRow(entry, fmt::format("delete source: {}", st.error().message()), true);
      return std::unexpected(st.error().wrapf("move: delete source {}", rel));
    }
    log::debug().integer("worker", worker).str("file", rel).msg("move: source deleted");
  }
  rows_.completed(entry.ID);
  return copied;
}

void Pool::removeCopy(int worker, const std::string& rel) {
  const JobSides& sides = job_.sides;
  if (auto st = sides.dst->DeleteFile(ctx_, sides.dstEp, rel); !st)
    log::error()
        .integer("worker", worker)
        .str("file", rel)
        .err(st.error())
        .msg("remove the copy of a changed source failed");
}

void Pool::updateProgress(std::int64_t done, std::int64_t failed, std::int64_t bytes) {
  rows_.flush();  // the file rows agree with the counters
  (void)env_.queries.UpdateJobProgress(ctx_, {.DoneFiles = {done, true},
                                              .SkippedFiles = {job_.skipped, true},
                                              .FailedFiles = {failed, true},
                                              .DoneBytes = {bytes, true},
                                              .ID = job_.jobID});
  env_.bus.Publish(events::Event{events::kEventStatsUpdated, "", {{"job_id", job_.jobID}}, {}});
}

}  // namespace

PoolResult runWorkerPool(const base::Context& ctx, const PoolEnv& env, const PoolJob& job) {
  return Pool(ctx, env, job).run();
}

std::string destFolder(std::string_view relPath) {
  auto slash = relPath.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return base::cleanPath(relPath.substr(0, slash));
}

}  // namespace varnel::transfer
