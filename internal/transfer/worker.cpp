#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/log/log.hpp"
#include "internal/transfer/engine.hpp"
#include "internal/transfer/file_rows.hpp"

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

// Counts the bytes a writer takes from the source, through read() or in the kernel, also into
// the job's copied bytes; forget() takes a failed file's bytes out of those again.
class CountingReader final : public base::Reader {
 public:
  CountingReader(base::Reader& inner, std::atomic<std::int64_t>& copied)
      : inner_(inner), copied_(copied) {}
  base::Result<std::size_t> read(std::span<std::byte> buf) override {
    auto n = inner_.read(buf);
    if (n) add(*n);
    return n;
  }
  int fd() const override { return inner_.fd(); }
  void consumed(std::uint64_t n) override {
    inner_.consumed(n);
    add(n);
  }
  std::int64_t count() const { return static_cast<std::int64_t>(count_); }
  void forget() { copied_.fetch_sub(count()); }

 private:
  void add(std::uint64_t n) {
    count_ += n;
    copied_.fetch_add(static_cast<std::int64_t>(n));
  }

  base::Reader& inner_;
  std::atomic<std::int64_t>& copied_;
  std::uint64_t count_ = 0;
};

// A file that changed between the listing and the copy (or was read while being overwritten)
// delivers another number of bytes than listed: that copy is not the file and must not count.
base::Status checkDelivered(const FileEntry& entry, std::int64_t offset, std::int64_t delivered) {
  if (offset + delivered == entry.Size) return {};
  return base::failf("short copy: {} of {} bytes", offset + delivered, entry.Size);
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
  const auto copied = copiedCounter(jobID);
  std::atomic<std::size_t> next{0};

  auto work = [&](int worker) {
    for (;;) {
      std::size_t i = next.fetch_add(1);
      if (i >= files || ctx.done()) return;  // what remains stays PENDING
      const FileEntry& entry = manifest[i];
      if (auto st = transferFile(ctx, jobID, worker, sides, entry, rows, *copied); !st) {
        c.failed.fetch_add(1);
        log::error()
            .integer("worker", worker)
            .str("file", entry.RelPath)
            .err(st.error())
            .msg("transfer failed");
      } else {
        c.done.fetch_add(1);
        c.bytes.fetch_add(entry.Size);
        if (move) deleteMovedSource(ctx, sides, entry.RelPath, worker);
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

  PoolResult result{c.done.load(), c.failed.load(), c.bytes.load()};
  updateProgress(ctx, jobID, rows, result.done, skipped, result.failed, result.bytes);
  return result;
}

base::Status Engine::transferFile(const base::Context& ctx, const std::string& jobID, int worker,
                                  const JobSides& sides, const FileEntry& entry,
                                  FileRowWriter& rows, std::atomic<std::int64_t>& copied) {
  const std::string& rel = entry.RelPath;
  rows.transferring(entry.ID);
  std::int64_t offset = entry.ResumeOffset > 0 ? entry.ResumeOffset : 0;
  log::debug()
      .integer("worker", worker)
      .str("file", rel)
      .integer("size", entry.Size)
      .integer("offset", offset)
      .msg("transferring");

  // Failures before the write leave nothing at the destination to resume from.
  if (auto folder = destFolder(rel); folder != "." && !folder.empty()) {
    if (auto st = sides.dst->MkdirAll(ctx, sides.dstEp, folder); !st) {
      rows.failed(entry.ID, fmt::format("mkdir: {}", st.error().message()));
      return std::unexpected(st.error().wrapf("mkdir {}", folder));
    }
  }

  auto* readAt = dynamic_cast<protocol::ResumableReader*>(sides.src.get());
  auto* writeAt = dynamic_cast<protocol::ResumableWriter*>(sides.dst.get());
  if (offset > 0 && readAt == nullptr) {
    log::warn()
        .str("file", rel)
        .str("proto", sides.src->Name())
        .msg("resume: src has no ReadFileAt, restarting from zero");
    offset = 0;
  }
  if (offset > 0 && writeAt == nullptr) {
    log::warn()
        .str("file", rel)
        .str("proto", sides.dst->Name())
        .msg("resume: dst has no WriteFileAt, full rewrite");
    offset = 0;
  }

  auto reader = offset == 0 ? sides.src->ReadFile(ctx, sides.srcEp, rel)
                            : readAt->ReadFileAt(ctx, sides.srcEp, rel, offset);
  if (!reader) {
    rows.failed(entry.ID, fmt::format("read: {}", reader.error().message()));
    return std::unexpected(reader.error().wrapf("read {}", rel));
  }
  // Unlimited jobs get their reader back unwrapped, so a local copy stays in the kernel.
  auto source = bw_->WrapReader(ctx, jobID, std::move(*reader));
  CountingReader counted(*source, copied);
  auto written = offset == 0
                     ? sides.dst->WriteFile(ctx, sides.dstEp, rel, counted, entry.Size)
                     : writeAt->WriteFileAt(ctx, sides.dstEp, rel, counted, offset, entry.Size);
  (void)source->close();
  if (!written) {
    counted.forget();
    // Only a write that took bytes, or continued an earlier one, left any of ours to resume.
    bool begun = counted.count() > 0 || offset > 0;
    rows.failed(entry.ID, fmt::format("write: {}", written.error().message()),
                begun ? getDestFileSize(ctx, *sides.dst, rel, sides.dstEp) : 0);
    return std::unexpected(written.error().wrapf("write {}", rel));
  }
  if (auto st = checkDelivered(entry, offset, counted.count()); !st) {
    counted.forget();
    rows.failed(entry.ID, st.error().message());
    return std::unexpected(st.error().wrapf("write {}", rel));
  }
  rows.completed(entry.ID);
  return {};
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
