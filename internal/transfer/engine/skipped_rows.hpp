#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/database/db.hpp"
#include "internal/transfer/scanner.hpp"

namespace varnel::transfer {

// The scan's skipped rows of one job, written on a task of their own while the listings are
// still being read, so that a re-run of an unchanged tree does not list first and write
// afterwards. Batches go into one transaction, committed when the scan is done, when it holds
// kRowsPerTransaction rows, or when no batch came for kIdleCommit: the database is never held
// for long. Without finish() (the scan failed, or the job was cancelled) what is not committed
// yet is rolled back.
class SkippedRowWriter {
 public:
  static constexpr std::size_t kRowsPerTransaction = 20000;
  static constexpr std::chrono::milliseconds kIdleCommit{25};

  SkippedRowWriter(std::shared_ptr<database::Db> db, base::Context jobCtx, std::string jobID);
  SkippedRowWriter(const SkippedRowWriter&) = delete;
  SkippedRowWriter& operator=(const SkippedRowWriter&) = delete;
  ~SkippedRowWriter();

  // The texts of the entries are taken.
  void add(std::vector<SkippedEntry>&& batch);
  const SkippedSink& sink() const { return sink_; }
  // Writes what is left and commits; the number of rows handed over.
  std::int64_t finish();
  // Rolls back what is not committed and stops (as the destructor does).
  void abandon();

 private:
  void run();
  void write(std::vector<SkippedEntry>& batch);
  void commit();

  std::shared_ptr<database::Db> db_;
  base::Context ctx_;
  const std::string jobID_;
  const SkippedSink sink_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<SkippedEntry> queue_;
  std::int64_t count_ = 0;
  bool finishing_ = false;
  bool finished_ = false;
  // The writer task's own: the open transaction and the rows in it.
  std::unique_ptr<database::Tx> tx_;
  std::size_t inTx_ = 0;
  bool checksOff_ = false;
  std::thread task_;
};

}  // namespace varnel::transfer
