#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/log/log.hpp"
#include "internal/transfer/engine/engine.hpp"
#include "internal/transfer/engine/file_rows.hpp"
#include "internal/transfer/engine/source_reader.hpp"
#include "internal/transfer/engine/test_seam.hpp"

// The worker pool of one job and the copy of one file.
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

// A failed delete leaves the source file in place; the copy stands either way.
void deleteMovedSource(const base::Context& ctx, const JobSides& sides, const std::string& rel,
                       int worker) {
  if (auto st = sides.src->DeleteFile(ctx, sides.srcEp, rel); !st) {
    log::error()
        .integer("worker", worker)
        .str("file", rel)
        .err(st.error())
        .msg("move: delete source failed");
    return;
  }
  log::debug().integer("worker", worker).str("file", rel).msg("move: source deleted");
}

// The file a local reader has open (device, inode); zeros for other readers.
protocol::FileState openedFile(const base::Reader& reader) {
  auto id = reader.localFile();
  if (!id) return {};
  return {.Device = id->dev, .Inode = id->ino};
}

// Whether the source is no longer the file that was listed and read: another size or time, or
// (local files) another file under its path than the one the copy had open. A source that is
// gone leaves nothing to keep. Without a way to look, it counts as unchanged.
base::Result<bool> sourceChanged(const base::Context& ctx, const JobSides& sides,
                                 const FileEntry& entry, const protocol::FileState& opened) {
  auto* stater = dynamic_cast<protocol::FileStater*>(sides.src.get());
  if (stater == nullptr) return false;
  auto now = stater->StatFile(ctx, sides.srcEp, entry.RelPath);
  if (!now) return std::unexpected(now.error());
  if (!*now) return false;
  const protocol::FileState& f = **now;
  if (opened.Inode != 0 && f.Inode != 0 && (f.Device != opened.Device || f.Inode != opened.Inode))
    return true;
  return f.Size != entry.Size || !protocol::sameModTime(entry.ModTime, f.ModTime);
}

struct Counters {
  std::atomic<std::int64_t> done{0};
  std::atomic<std::int64_t> failed{0};
  std::atomic<std::int64_t> bytes{0};
  // done + failed, counted separately so each multiple of the interval is seen by one worker.
  std::atomic<std::int64_t> handled{0};
};

}  // namespace

int Engine::streams() const {
  int n = cfg_ != nullptr ? cfg_->MaxParallelStreams : 0;
  return n > 0 ? n : 2;
}

PoolResult Engine::runWorkers(const base::Context& ctx, const std::string& jobID,
                              const JobSides& sides, const std::vector<FileEntry>& manifest,
                              std::string_view mode, std::int64_t skipped) {
  const std::size_t files = manifest.size();
  const auto interval = std::max<std::int64_t>(1, static_cast<std::int64_t>(files / 10));
  const bool move = isMoveMode(mode);
  const auto workers = std::min<std::size_t>(static_cast<std::size_t>(streams()), files);

  FileRowWriter rows(db_, queries_, ctx);
  Counters c;
  const auto live = copiedCounter(jobID);
  std::atomic<std::size_t> next{0};

  auto work = [&](int worker) {
    for (;;) {
      std::size_t i = next.fetch_add(1);
      if (i >= files || ctx.done()) return;  // what remains stays PENDING
      const FileEntry& entry = manifest[i];
      if (auto copied = transferFile(ctx, jobID, worker, sides, entry, rows, move, *live);
          !copied) {
        c.failed.fetch_add(1);
        log::error()
            .integer("worker", worker)
            .str("file", entry.RelPath)
            .err(copied.error())
            .msg("transfer failed");
      } else {
        c.done.fetch_add(1);
        c.bytes.fetch_add(*copied);
      }
      if ((c.handled.fetch_add(1) + 1) % interval == 0)
        updateProgress(ctx, jobID, rows, c.done.load(), skipped, c.failed.load(), c.bytes.load());
    }
  };

  {
    // Rows of small files are written in batches; this writes a batch that is not full yet.
    auto [stopCtx, stopFlusher] = base::withCancel(base::Context::background());
    std::jthread flusher([&rows, stopCtx = stopCtx] {
      while (!stopCtx.waitUntil(std::chrono::steady_clock::now() + FileRowWriter::kFlushPeriod))
        rows.flush();
    });
    std::vector<std::jthread> pool;
    pool.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w)
      pool.emplace_back(work, static_cast<int>(w));
    pool.clear();  // joins
    stopFlusher();
  }

#ifdef VARNEL_TEST_SEAMS
  seam::holdWhile(ctx, seam::kHoldRows);
#endif
  PoolResult result{c.done.load(), c.failed.load(), c.bytes.load()};
  updateProgress(ctx, jobID, rows, result.done, skipped, result.failed, result.bytes);
  return result;
}

base::Result<std::int64_t> Engine::transferFile(const base::Context& ctx, const std::string& jobID,
                                                int worker, const JobSides& sides,
                                                const FileEntry& entry, FileRowWriter& rows,
                                                bool move, std::atomic<std::int64_t>& live) {
  const std::string& rel = entry.RelPath;
  const bool keepMark = keepsWriteMark(*sides.dst);
  // A continued file's destination holds bytes of this file's earlier write from the start.
  const bool continued = entry.ResumeOffset > 0 && keepMark;
  rows.transferring(entry.ID);
  if (continued) rows.writeBegun(entry.ID);
  // What a failure leaves to resume from: a positive mark wherever bytes of this file were
  // written, also when the destination cannot be measured now (a peer that went down).
  auto fail = [&](std::string message, bool written) {
    std::int64_t mark = 0;
    if (written && keepMark)
      mark = std::max<std::int64_t>(1, getDestFileSize(ctx, *sides.dst, rel, sides.dstEp));
    rows.failed(entry.ID, std::move(message), mark);
  };
  log::debug()
      .integer("worker", worker)
      .str("file", rel)
      .integer("size", entry.Size)
      .integer("offset", std::max<std::int64_t>(0, entry.ResumeOffset))
      .msg("transferring");

  if (auto folder = destFolder(rel); folder != "." && !folder.empty()) {
    if (auto st = sides.dst->MkdirAll(ctx, sides.dstEp, folder); !st) {
      fail(fmt::format("mkdir: {}", st.error().message()), continued);
      return std::unexpected(st.error().wrapf("mkdir {}", folder));
    }
  }

  const std::int64_t offset = startOffset(sides, entry);
  auto* readAt = dynamic_cast<protocol::ResumableReader*>(sides.src.get());
  auto* writeAt = dynamic_cast<protocol::ResumableWriter*>(sides.dst.get());
  auto reader = offset == 0 ? sides.src->ReadFile(ctx, sides.srcEp, rel)
                            : readAt->ReadFileAt(ctx, sides.srcEp, rel, offset);
  if (!reader) {
    fail(fmt::format("read: {}", reader.error().message()), continued);
    return std::unexpected(reader.error().wrapf("read {}", rel));
  }
  const protocol::FileState opened = move ? openedFile(**reader) : protocol::FileState{};
  // Unlimited jobs get their reader back unwrapped, so a local copy stays in the kernel.
  auto source = bw_->WrapReader(ctx, jobID, std::move(*reader));
#ifdef VARNEL_TEST_SEAMS
  seam::holdWhile(ctx, seam::kHoldWrites);
#endif
  SourceReader counted(
      *source, entry.Size - offset, entry.Size,
      [&] {
        if (keepMark) rows.writeBegun(entry.ID);
      },
      &live);
  auto written = offset == 0
                     ? sides.dst->WriteFile(ctx, sides.dstEp, rel, counted, entry.Size)
                     : writeAt->WriteFileAt(ctx, sides.dstEp, rel, counted, offset, entry.Size);
  (void)source->close();
  // The destination then holds a part of a file of no known length: never a place to resume.
  if (counted.overran()) {
    counted.forget();
    rows.failed(entry.ID, counted.overrunError().message());
    return std::unexpected(counted.overrunError().wrapf("write {}", rel));
  }
  if (!written) {
    counted.forget();
    fail(fmt::format("write: {}", written.error().message()), counted.begun() || continued);
    return std::unexpected(written.error().wrapf("write {}", rel));
  }
  // A file that changed between the listing and the copy (or was read while being
  // overwritten) delivers fewer bytes than listed: that copy is not the file and must not
  // count.
  if (offset + counted.count() != entry.Size) {
    counted.forget();
    auto err = base::Error(
        fmt::format("short copy: {} of {} bytes", offset + counted.count(), entry.Size));
    rows.failed(entry.ID, err.message());
    return std::unexpected(err.wrapf("write {}", rel));
  }
  if (!move) {
    rows.completed(entry.ID);
    return counted.count();
  }
  auto moved = finishMove(ctx, worker, sides, entry, rows, opened, counted.count());
  if (!moved) counted.forget();
  return moved;
}

// A move deletes its source only while it still is the file that was read: a source replaced
// or rewritten during the copy is kept, and its file fails, so the newer version is never lost
// and a resume copies it again.
base::Result<std::int64_t> Engine::finishMove(const base::Context& ctx, int worker,
                                              const JobSides& sides, const FileEntry& entry,
                                              FileRowWriter& rows,
                                              const protocol::FileState& opened,
                                              std::int64_t copied) {
  auto changed = sourceChanged(ctx, sides, entry, opened);
  if (changed && *changed) {
    rows.failed(entry.ID, std::string(kSourceChangedKept));
    return base::failf("move {}: {}", entry.RelPath, kSourceChangedKept);
  }
  rows.completed(entry.ID);
  if (changed) {
    deleteMovedSource(ctx, sides, entry.RelPath, worker);
    return copied;
  }
  // A source that cannot be looked at is kept, as a failed delete keeps it.
  log::error()
      .integer("worker", worker)
      .str("file", entry.RelPath)
      .err(changed.error())
      .msg("move: delete source failed");
  return copied;
}

void Engine::updateProgress(const base::Context& ctx, const std::string& jobID, FileRowWriter& rows,
                            std::int64_t done, std::int64_t skipped, std::int64_t failed,
                            std::int64_t bytes) {
  rows.flush();  // the file rows agree with the counters
  (void)queries_.UpdateJobProgress(ctx, {.DoneFiles = {done, true},
                                         .SkippedFiles = {skipped, true},
                                         .FailedFiles = {failed, true},
                                         .DoneBytes = {bytes, true},
                                         .ID = jobID});
  publish(events::EventStatsUpdated, {{"job_id", jobID}});
}

}  // namespace varnel::transfer
