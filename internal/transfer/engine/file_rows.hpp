#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/io.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/database/db.hpp"
#include "internal/database/queries/queries.hpp"
#include "internal/transfer/scanner.hpp"

namespace varnel::transfer {

// The rows keep times as nanoseconds since 1970 UTC; 0 is unknown.
std::int64_t rowTime(base::SysTime t);
base::SysTime fromRowTime(std::int64_t nanos);
// They keep a local file's device and inode as the unsigned numbers' bits; an inode of 0 is
// unknown.
std::pair<std::int64_t, std::int64_t> rowFileID(const base::FileID& id);
std::optional<base::FileID> fromRowFileID(std::int64_t dev, std::int64_t ino);

// n new row ids (random version-4 UUIDs) in ascending order: rows given them in scan order
// enter the id index in order, which makes the inserts of a large scan cheaper.
std::vector<std::string> newRowIDs(std::size_t n);

// The scan's rows carry their state as a constant of the statement, so the table's check of
// the state, which SQLite evaluates for every row by building a table of its IN list (a third
// of the cost of each insert), is left out while they go in and back on before the commit.
inline constexpr std::string_view kScanRowChecksOff = "PRAGMA ignore_check_constraints = ON";
inline constexpr std::string_view kScanRowChecksOn = "PRAGMA ignore_check_constraints = OFF";

// The scan's rows of one job, inserted many to a statement: the same rows as CreateJobFile and
// CreateJobFileSkipped make, at a fraction of the per-statement cost. Runs on c (a transaction,
// usually); errors of the inserts are ignored, as the job goes on without its rows. The rows'
// texts are taken (moved into the statements).
void insertJobFiles(database::Conn& c, const base::Context& ctx,
                    std::span<database::queries::CreateJobFileParams> rows);
// The SKIPPED rows of one job's skipped entries, with new ids; a reason too long for a row is
// shortened in place.
void insertSkippedRows(database::Conn& c, const base::Context& ctx, const std::string& jobID,
                       std::span<SkippedEntry> entries);

// The state writes of one job's file rows, gathered and written in batches: one transaction per
// batch instead of one commit per change is what keeps a job of many small files from waiting
// on the database. A change made after the job's context ended is dropped, as a direct write
// under that context would be refused; changes made before it are written even when the flush
// comes later. Order is kept, so a row never goes back from DONE to TRANSFERRING.
class FileRowWriter {
 public:
  static constexpr std::size_t kMaxBatch = 512;
  // How often the worker pool flushes a batch that is not full.
  static constexpr std::chrono::milliseconds kFlushPeriod{200};

  FileRowWriter(std::shared_ptr<database::Db> db, database::queries::Queries queries,
                base::Context jobCtx);
  FileRowWriter(const FileRowWriter&) = delete;
  FileRowWriter& operator=(const FileRowWriter&) = delete;

  // Each does nothing for an empty row id.
  void transferring(const std::string& id);
  // The file's write has begun: its destination holds bytes of this file, so a resume may
  // measure it (a positive resume offset). Written together with a TRANSFERRING change still
  // waiting, which costs no statement of its own.
  void writeBegun(const std::string& id);
  // The source's time as a fresh look gave it when the copy began, finer than the listing's:
  // what a resume compares the source with.
  void baseline(const std::string& id, base::SysTime modTime, std::chrono::nanoseconds unit);
  // The local source file the copy opened and its change time then: with the size and time,
  // what a resume checks the source against. Written together with a TRANSFERRING change still
  // waiting, as the write's mark is.
  void sourceFile(const std::string& id, std::optional<base::FileID> file,
                  std::optional<base::SysTime> changeTime);
  void completed(const std::string& id);
  // Also sets the row's resume offset (0 clears the mark a begun write left).
  void failed(const std::string& id, std::string message, std::int64_t resumeOffset = 0);
  // Writes everything queued so far; waits for a flush another task runs.
  void flush();

 private:
  enum class Kind { Transferring, WriteBegun, Baseline, SourceFile, Completed, Failed };
  // A local source's file and change time, as the rows keep them.
  struct OpenedFile {
    std::int64_t dev = 0;
    std::int64_t ino = 0;
    std::int64_t changeTime = 0;
  };
  struct Change {
    Kind kind;
    std::string id;
    std::string message;
    // Failed: the resume offset; Transferring: 1 when the write has begun as well.
    std::int64_t offset = 0;
    // Baseline: the time and its unit, as the rows keep them.
    std::int64_t modTime = 0;
    std::int64_t modTimeUnit = 0;
    // SourceFile, or Transferring that carries it as well.
    std::optional<OpenedFile> opened{};
  };

  void add(Change change);
  // Lets merge change the row's TRANSFERRING change while it still waits among the last few;
  // false when there is none.
  bool mergeIntoTransferring(const std::string& id, const std::function<void(Change&)>& merge);
  // Flushes a full batch unless a flush is running.
  void maybeFlush();
  void flushLocked();
  void write(const database::queries::Queries& q, const Change& change) const;

  std::shared_ptr<database::Db> db_;
  database::queries::Queries queries_;
  base::Context jobCtx_;
  // flushMu_ is taken before mu_; it keeps batches in order.
  std::mutex flushMu_;
  std::mutex mu_;
  std::vector<Change> queue_;
};

}  // namespace varnel::transfer
