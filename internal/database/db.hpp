#pragma once

// The one SQLite connection of the process behind a mutex (Db) and its transactions (Tx); the
// statements themselves live in database/queries. (A second connection, the Db's own, only
// checkpoints the WAL: wal_checkpointer.hpp.)

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace varnel::database {

// Nullable column values; as JSON {"String": ..., "Valid": ...} / {"Int64": ..., "Valid": ...}.
struct NullString {
  std::string String;
  bool Valid = false;
  bool operator==(const NullString&) const = default;
};
struct NullInt64 {
  std::int64_t Int64 = 0;
  bool Valid = false;
  bool operator==(const NullInt64&) const = default;
  // The value, 0 for NULL (a count not yet taken).
  std::int64_t orZero() const { return Valid ? Int64 : 0; }
};

// An untyped SQLite value (analytics rows keep these as the database gave them).
using Value = std::variant<std::monostate, std::int64_t, double, std::string>;

// A positional statement argument.
class Arg {
 public:
  Arg(std::nullptr_t) {}
  Arg(int v) : v_(static_cast<std::int64_t>(v)) {}
  Arg(long v) : v_(static_cast<std::int64_t>(v)) {}
  Arg(long long v) : v_(static_cast<std::int64_t>(v)) {}
  Arg(unsigned v) : v_(static_cast<std::int64_t>(v)) {}
  Arg(bool v) : v_(static_cast<std::int64_t>(v ? 1 : 0)) {}
  Arg(double v) : v_(v) {}
  Arg(std::string v) : v_(std::move(v)) {}
  Arg(std::string_view v) : v_(std::string(v)) {}
  Arg(const char* v) : v_(std::string(v)) {}
  Arg(const NullString& v) {
    if (v.Valid) v_ = v.String;
  }
  Arg(const NullInt64& v) {
    if (v.Valid) v_ = v.Int64;
  }
  Arg(Value v) : v_(std::move(v)) {}
  // A text bound where it lies, not copied: it must outlive the statement's run. For the rows
  // written by the thousand, where a copy of each text is a good part of the cost.
  static Arg borrowed(std::string_view text) {
    Arg a(nullptr);
    a.borrowed_ = text;
    return a;
  }
  const Value& value() const { return v_; }
  const std::optional<std::string_view>& borrowedText() const { return borrowed_; }

 private:
  Value v_;
  std::optional<std::string_view> borrowed_;
};

using Args = std::vector<Arg>;

// The current row of a running statement; valid only inside the row callback.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  int columnCount() const;
  std::string columnName(int col) const;
  bool isNull(int col) const;
  std::int64_t getInt(int col) const;
  double getDouble(int col) const;
  std::string getText(int col) const;
  NullString getNullString(int col) const;
  NullInt64 getNullInt64(int col) const;
  Value getValue(int col) const;

 private:
  sqlite3_stmt* stmt_;
};

using RowFn = std::function<base::Status(const Row&)>;

// What the query layer runs statements on: the database itself or a transaction (DBTX).
class Conn {
 public:
  virtual ~Conn() = default;
  // Runs one statement; returns the number of rows it changed.
  virtual base::Result<std::int64_t> exec(const base::Context& ctx, std::string_view sql,
                                          const Args& args = {}) = 0;
  // Runs one statement and calls fn for each row; fn's error stops the statement.
  virtual base::Status query(const base::Context& ctx, std::string_view sql, const Args& args,
                             const RowFn& fn) = 0;
  // The first row only; an error of kind NoRows when there is none.
  base::Status queryOne(const base::Context& ctx, std::string_view sql, const Args& args,
                        const RowFn& fn);
  // Runs a script of several statements (migrations); no arguments.
  virtual base::Status execScript(const base::Context& ctx, std::string_view sql) = 0;
};

class Tx;
class WalCheckpointer;

// The process's one SQLite connection behind a lock; statements of all tasks run one at a time.
class Db : public Conn, public std::enable_shared_from_this<Db> {
 public:
  // Opens (creating when missing) with the given pragmas run in order on the connection.
  static base::Result<std::shared_ptr<Db>> open(const std::string& path,
                                                const std::vector<std::string>& pragmas);
  ~Db() override;

  base::Result<std::int64_t> exec(const base::Context& ctx, std::string_view sql,
                                  const Args& args = {}) override;
  base::Status query(const base::Context& ctx, std::string_view sql, const Args& args,
                     const RowFn& fn) override;
  base::Status execScript(const base::Context& ctx, std::string_view sql) override;

  // BEGIN IMMEDIATE; the transaction holds the database until commit or rollback. Beginning
  // again on the thread that holds a transaction is an error, not a deadlock.
  base::Result<std::unique_ptr<Tx>> begin(const base::Context& ctx);
  // Moves the checkpoints of a WAL database off the commits onto a task and a second connection
  // of the Db's own, which close stops first.
  base::Status checkpointInBackground();
  // Whether that task runs (from checkpointInBackground until close).
  bool checkpointsInBackground() const { return checkpointing_; }
  // After close every call answers "database is closed".
  base::Status close();
  const std::string& path() const { return path_; }

 private:
  friend class Tx;
  Db();
  // Takes the connection for one statement; fails when this thread holds a transaction.
  base::Result<std::unique_lock<std::timed_mutex>> acquire(const base::Context& ctx);
  base::Result<std::int64_t> execLocked(const base::Context& ctx, std::string_view sql,
                                        const Args& args);
  base::Status queryLocked(const base::Context& ctx, std::string_view sql, const Args& args,
                           const RowFn& fn);
  base::Status scriptLocked(const base::Context& ctx, std::string_view sql);

  struct Cache;      // prepared statements by SQL text
  struct Interrupt;  // lets a context's end interrupt the statement running for it

  std::timed_mutex mu_;
  sqlite3* handle_ = nullptr;
  std::string path_;
  std::atomic<bool> closed_ = false;
  // The thread holding mu_ for a transaction or a running statement; re-entry fails fast.
  std::atomic<std::thread::id> txOwner_;
  std::atomic<std::thread::id> stmtOwner_;
  std::unique_ptr<Cache> cache_;
  std::shared_ptr<Interrupt> interrupt_;
  std::unique_ptr<WalCheckpointer> checkpointer_;
  std::atomic<bool> checkpointing_ = false;
};

// A transaction: statements run on it under the database's lock. Destroyed without commit,
// it rolls back.
class Tx : public Conn {
 public:
  ~Tx() override;
  base::Result<std::int64_t> exec(const base::Context& ctx, std::string_view sql,
                                  const Args& args = {}) override;
  base::Status query(const base::Context& ctx, std::string_view sql, const Args& args,
                     const RowFn& fn) override;
  base::Status execScript(const base::Context& ctx, std::string_view sql) override;
  base::Status commit();
  base::Status rollback();

 private:
  friend class Db;
  Tx(std::shared_ptr<Db> db, std::unique_lock<std::timed_mutex> lock)
      : db_(std::move(db)), lock_(std::move(lock)) {}
  base::Status finish(std::string_view sql);
  std::shared_ptr<Db> db_;
  std::unique_lock<std::timed_mutex> lock_;
  bool open_ = true;
};

// The two steps of a fresh installation (open.cpp, migrate.cpp).
base::Result<std::shared_ptr<Db>> Open(const std::string& path);
base::Status Migrate(const std::shared_ptr<Db>& db);

}  // namespace varnel::database
