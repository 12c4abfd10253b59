#pragma once

// WAL checkpoints on a task of their own, so that no commit pays for one: the committing
// connection's automatic checkpoint is off, and its WAL hook wakes this task instead.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/error.hpp"

struct sqlite3;

namespace varnel::database {

// The WAL size, in pages, at which a checkpoint is due (SQLite's own automatic threshold).
inline constexpr int kWalCheckpointPages = 1000;

class WalCheckpointer {
 public:
  // Takes a second connection to the database, used for nothing but the checkpoints.
  static base::Result<std::unique_ptr<WalCheckpointer>> start(sqlite3* own);
  // Unhooks, waits for a running checkpoint, stops the task and closes its connection. Runs
  // where no statement runs on the committing connection (under its lock, before its close).
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Wakes the task from the commits of committer once its WAL reaches the threshold.
  void hookInto(sqlite3* committer);

 private:
  explicit WalCheckpointer(sqlite3* own) : handle_(own) {}
  static int onCommit(void* self, sqlite3* committer, const char* db, int pages);
  void run(std::stop_token stop);

  sqlite3* handle_;
  sqlite3* committer_ = nullptr;
  std::mutex mu_;
  std::condition_variable_any wake_;
  bool due_ = false;
  std::jthread task_;
};

}  // namespace varnel::database
