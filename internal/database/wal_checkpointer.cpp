#include "internal/database/wal_checkpointer.hpp"

#include <sqlite3.h>

namespace varnel::database {

namespace {

// A passive checkpoint never waits on a lock; this bounds only the first read below.
constexpr int kCheckpointBusyMs = 1000;

}  // namespace

base::Result<std::unique_ptr<WalCheckpointer>> WalCheckpointer::start(sqlite3* own) {
  std::unique_ptr<WalCheckpointer> checkpointer(new WalCheckpointer(own));
  sqlite3_busy_timeout(own, kCheckpointBusyMs);
  // A connection opens the WAL at its first read; a checkpoint before that finds no WAL.
  if (sqlite3_exec(own, "PRAGMA schema_version", nullptr, nullptr, nullptr) != SQLITE_OK)
    return base::fail(sqlite3_errmsg(own));
  checkpointer->task_ = std::jthread(
      [self = checkpointer.get()](std::stop_token stop) { self->run(std::move(stop)); });
  return checkpointer;
}

WalCheckpointer::~WalCheckpointer() {
  if (committer_) sqlite3_wal_hook(committer_, nullptr, nullptr);
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
  sqlite3_close_v2(handle_);
}

void WalCheckpointer::hookInto(sqlite3* committer) {
  committer_ = committer;
  sqlite3_wal_hook(committer, &WalCheckpointer::onCommit, this);
}

int WalCheckpointer::onCommit(void* self, sqlite3*, const char*, int pages) {
  if (pages < kWalCheckpointPages) return SQLITE_OK;
  auto* checkpointer = static_cast<WalCheckpointer*>(self);
  {
    std::lock_guard lock(checkpointer->mu_);
    checkpointer->due_ = true;
  }
  checkpointer->wake_.notify_one();
  return SQLITE_OK;
}

void WalCheckpointer::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (wake_.wait(lock, stop, [this] { return due_; }) && !stop.stop_requested()) {
    due_ = false;
    lock.unlock();
    // Passive: it blocks neither the readers nor the writer, and a failed or partial one (a
    // reader still on old frames) is tried again at the next commit's wake.
    (void)sqlite3_wal_checkpoint_v2(handle_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    lock.lock();
  }
}

}  // namespace varnel::database
