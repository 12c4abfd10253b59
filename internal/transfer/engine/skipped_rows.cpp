#include "internal/transfer/engine/skipped_rows.hpp"

#include "internal/base/strings.hpp"
#include "internal/transfer/engine/file_rows.hpp"

namespace varnel::transfer {

namespace q = database::queries;

SkippedRowWriter::SkippedRowWriter(std::shared_ptr<database::Db> db, base::Context jobCtx,
                                   std::string jobID)
    : db_(std::move(db)),
      ctx_(std::move(jobCtx)),
      jobID_(std::move(jobID)),
      sink_([this](std::vector<SkippedEntry>&& batch) { add(std::move(batch)); }),
      task_([this] { run(); }) {}

SkippedRowWriter::~SkippedRowWriter() {
  abandon();
}

void SkippedRowWriter::abandon() {
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  wake_.notify_all();
  if (task_.joinable()) task_.join();
}

void SkippedRowWriter::add(std::vector<SkippedEntry>&& batch) {
  if (batch.empty()) return;
  {
    std::lock_guard lock(mu_);
    count_ += static_cast<std::int64_t>(batch.size());
    if (queue_.empty())
      queue_ = std::move(batch);
    else
      std::move(batch.begin(), batch.end(), std::back_inserter(queue_));
  }
  wake_.notify_one();
}

std::int64_t SkippedRowWriter::finish() {
  {
    std::lock_guard lock(mu_);
    finishing_ = true;
  }
  wake_.notify_all();
  if (task_.joinable()) task_.join();
  std::lock_guard lock(mu_);
  return count_;
}

void SkippedRowWriter::run() {
  std::unique_lock lock(mu_);
  const auto woken = [this] { return !queue_.empty() || finishing_ || finished_; };
  for (;;) {
    // An open transaction waits a little for more rows, then lets the database go.
    if (tx_ && !wake_.wait_for(lock, kIdleCommit, woken)) {
      lock.unlock();
      commit();
      lock.lock();
      continue;
    }
    wake_.wait(lock, woken);
    if (finished_ && !finishing_) break;  // abandoned: what is not committed is rolled back
    if (queue_.empty()) {
      lock.unlock();
      commit();
      return;
    }
    std::vector<SkippedEntry> batch = std::move(queue_);
    queue_.clear();
    lock.unlock();
    write(batch);
    lock.lock();
  }
  lock.unlock();
  tx_.reset();
}

void SkippedRowWriter::write(std::vector<SkippedEntry>& batch) {
  if (ctx_.done()) return;  // a cancelled job's rows stay as they were
  if (!tx_) {
    auto tx = db_->begin(ctx_);
    if (tx) {
      tx_ = std::move(*tx);
      checksOff_ = tx_->exec(ctx_, kScanRowChecksOff).has_value();
    }
  }
  database::Conn& c = tx_ ? static_cast<database::Conn&>(*tx_) : *db_;
  insertSkippedRows(c, ctx_, jobID_, batch);
  inTx_ += batch.size();
  if (inTx_ >= kRowsPerTransaction) commit();
}

void SkippedRowWriter::commit() {
  if (tx_) {
    if (checksOff_) (void)tx_->exec(base::Context::background(), kScanRowChecksOn);
    (void)tx_->commit();  // row write errors never stop a job
  }
  tx_.reset();
  inTx_ = 0;
  checksOff_ = false;
}

}  // namespace varnel::transfer
