/*
 * Runs SQL for many threads over one SQLite connection. Db's public calls take the lock in
 * acquire, mark the calling thread as holder and go on to the *Locked methods, which expect the
 * lock to be held; a Tx keeps it from begin to finish and calls those methods directly. Statements
 * are prepared, mostly through the cache, then bound and stepped, while an InterruptWatch ties the
 * run to its context. Closing takes things apart in a fixed order, because statements, hooks and
 * callbacks all refer to the connection.
 */
#include "internal/database/db.hpp"

#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <map>

#include "internal/database/wal_checkpointer.hpp"

namespace varnel::database {

namespace {

using base::Context;
using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;

// Statement texts of the query layer are constants; the cap only guards against built texts.
constexpr std::size_t kMaxCached = 512;
// How long one wait for the connection lasts before the context is looked at again.
constexpr auto kLockSlice = std::chrono::milliseconds(20);

constexpr std::string_view kTxDone = "sql: transaction has already been committed or rolled back";

std::unexpected<Error> closedError() {
  return base::fail("database is closed", ErrorKind::Closed);
}

// sqlite3_errmsg describes the latest call on the handle, so this must come before any other call
// on it.
std::unexpected<Error> sqliteError(sqlite3* handle) {
  return std::unexpected(Error(sqlite3_errmsg(handle)));
}

bool isBlank(std::string_view text) {
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

// Marks the calling thread as the holder of the connection while it lives.
class OwnerMark {
 public:
  explicit OwnerMark(std::atomic<std::thread::id>& owner) : owner_(owner) {
    owner_ = std::this_thread::get_id();
  }
  // Callers declare the mark after their lock, so it is cleared while the lock is still held.
  // Cleared later, it could wipe out the mark of the next holder.
  ~OwnerMark() { owner_ = std::thread::id(); }
  OwnerMark(const OwnerMark&) = delete;
  OwnerMark& operator=(const OwnerMark&) = delete;

 private:
  std::atomic<std::thread::id>& owner_;
};

// A prepared statement for one call. A cached one is reset and unbound on release (an open
// statement would block COMMIT and pin its arguments); any other is finalized.
class Statement {
 public:
  // A null busy means the statement is not in the cache and gets finalized.
  Statement(sqlite3_stmt* stmt, bool* busy) : stmt_(stmt), busy_(busy) {}
  // The source is left with a null statement, so its destructor does nothing and the release
  // happens once.
  Statement(Statement&& other) noexcept
      : stmt_(std::exchange(other.stmt_, nullptr)), busy_(std::exchange(other.busy_, nullptr)) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;
  ~Statement() {
    if (!stmt_) return;
    if (!busy_) {
      sqlite3_finalize(stmt_);
      return;
    }
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *busy_ = false;
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
  bool* busy_;
};

Status bindOne(sqlite3* handle, sqlite3_stmt* stmt, int index, const Value& value) {
  int rc = std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return sqlite3_bind_null(stmt, index);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return sqlite3_bind_int64(stmt, index, v);
        } else if constexpr (std::is_same_v<T, double>) {
          return sqlite3_bind_double(stmt, index, v);
        } else {
          // Static: the arguments outlive the statement's use, and bindings are cleared on release.
          return sqlite3_bind_text64(stmt, index, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
        }
      },
      value);
  if (rc != SQLITE_OK) return sqliteError(handle);
  return {};
}

// Binds the statement's parameters from args[next...]; the last statement must use them all.
Status bindArgs(sqlite3* handle, sqlite3_stmt* stmt, const Args& args, std::size_t& next,
                bool last) {
  // With three arguments and statements taking two and one, next goes 0, 2, 3. A fourth argument
  // would pass the first statement and fail at the last.
  auto count = static_cast<std::size_t>(sqlite3_bind_parameter_count(stmt));
  std::size_t need = next + count;
  if (need > args.size() || (last && need != args.size()))
    return base::failf("sql: expected {} arguments, got {}", need, args.size());
  for (std::size_t i = 0; i < count; ++i) {
    const Arg& arg = args[next + i];
    // SQLite numbers parameters from 1.
    const int index = static_cast<int>(i + 1);
    if (const auto& text = arg.borrowedText()) {
      const char* data = text->data() != nullptr ? text->data() : "";  // empty, not NULL
      if (sqlite3_bind_text64(stmt, index, data, text->size(), SQLITE_STATIC, SQLITE_UTF8) !=
          SQLITE_OK)
        return sqliteError(handle);
      continue;
    }
    VN_TRY(bindOne(handle, stmt, index, arg.value()));
  }
  next = need;
  return {};
}

// Without fn, rows are stepped over and dropped, so a statement that returns rows still runs to
// its end. An error from fn stops the loop and is returned as it is.
Status stepAll(const Context& ctx, sqlite3* handle, sqlite3_stmt* stmt, const RowFn* fn) {
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      if (fn) VN_TRY((*fn)(Row(stmt)));
      continue;
    }
    if (rc == SQLITE_DONE) return {};
    // The low byte holds the primary code when extended codes are on. The context's own error is
    // preferred to SQLite's "interrupted"; if the context has none, SQLite's is returned.
    if ((rc & 0xff) == SQLITE_INTERRUPT) VN_TRY(ctx.err());
    return sqliteError(handle);
  }
}

Result<sqlite3*> openConnection(const std::string& path, int flags) {
  sqlite3* handle = nullptr;
  // NOMUTEX turns off SQLite's own lock on the connection, so whoever uses the handle must see to
  // it that only one thread works on it at a time; for the Db that is mu_.
  int rc = sqlite3_open_v2(path.c_str(), &handle, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc == SQLITE_OK) return handle;
  // A failed open usually still yields a handle that holds the message and must be closed. It is
  // null when SQLite could not allocate one, and then the code alone gives the text.
  Error error(handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
  sqlite3_close_v2(handle);
  return std::unexpected(error);
}

std::string pragmaText(std::string_view pragma) {
  std::string lower;
  for (char c : pragma.substr(0, 6))
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "pragma") return std::string(pragma);
  return "PRAGMA " + std::string(pragma);
}

}  // namespace

struct Db::Interrupt {
  // Guards the two fields below. The struct is shared with the context callbacks, which can run on
  // other threads and hold it beyond the Db's life; close sets the handle to null for them.
  std::mutex mu;
  sqlite3* handle = nullptr;
  std::uint64_t epoch = 0;  // one per statement, so a late callback never hits the next one
};

// Interrupts the running statement when its context ends, for as long as it lives.
template <typename Interrupt>
class InterruptWatch {
 public:
  // Db::Interrupt is private, so its type is a template parameter, deduced where Db's methods
  // create the watch.
  InterruptWatch(std::shared_ptr<Interrupt> target, const Context& ctx)
      : target_(std::move(target)) {
    std::uint64_t epoch;
    {
      std::lock_guard lock(target_->mu);
      epoch = target_->epoch;
    }
    registration_ = ctx.onDone([target = target_, epoch] {
      std::lock_guard lock(target->mu);
      // A watch created at epoch 5 leaves 6 behind when destroyed; its callback, arriving late,
      // compares 5 with 6 and does nothing.
      if (target->handle && target->epoch == epoch) sqlite3_interrupt(target->handle);
    });
  }
  ~InterruptWatch() {
    // Released before mu is taken, since the callback locks mu too: a release that waited for a
    // running callback would otherwise deadlock.
    registration_.reset();
    std::lock_guard lock(target_->mu);
    ++target_->epoch;
  }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  std::shared_ptr<Interrupt> target_;
  base::DoneRegistration registration_;
};

struct Db::Cache {
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    std::size_t used = 0;  // bytes of the text the statement took; the rest is the tail
    bool busy = false;
  };
  // Keyed by the whole text still to run, not by the single statement. Entries are not removed
  // before the cache goes, and map nodes do not move, so a Statement can keep a pointer to its
  // entry's busy flag.
  std::map<std::string, Entry, std::less<>> entries;

  ~Cache() {
    for (auto& [sql, entry] : entries)
      sqlite3_finalize(entry.stmt);
  }

  // The first statement of sql (null when only comments remain) and, in rest, the text after it.
  // A statement already in use (a nested call with the same text) gets a fresh one-off copy.
  Result<Statement> prepare(sqlite3* handle, std::string_view sql, std::string_view* rest) {
    auto it = entries.find(sql);
    if (it != entries.end() && !it->second.busy) {
      it->second.busy = true;
      *rest = sql.substr(it->second.used);
      return Statement(it->second.stmt, &it->second.busy);
    }
    // A text already present gets here only when its entry is busy. Nothing is evicted: past the
    // cap, new texts are prepared afresh for each call.
    bool keep = it == entries.end() && entries.size() < kMaxCached;
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(handle, sql.data(), static_cast<int>(sql.size()),
                                keep ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, &tail);
    if (rc != SQLITE_OK) return sqliteError(handle);
    // For "SELECT 1; SELECT 2" the tail starts behind the semicolon: used is 9 and " SELECT 2" is
    // left.
    auto used = static_cast<std::size_t>(tail - sql.data());
    *rest = sql.substr(used);
    if (!keep || !stmt) return Statement(stmt, nullptr);
    // Stored as busy because it is handed out at once; the Statement's destructor frees it for the
    // next call.
    auto pos = entries.emplace(std::string(sql), Entry{stmt, used, true}).first;
    return Statement(stmt, &pos->second.busy);
  }
};

// ---- Row ----

int Row::columnCount() const {
  return sqlite3_column_count(stmt_);
}

std::string Row::columnName(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return name ? name : "";
}

bool Row::isNull(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

// NULL reads as 0 here, and as 0.0 or empty text in the next two getters; use the getNull variants
// or getValue where the difference matters.
std::int64_t Row::getInt(int col) const {
  return sqlite3_column_int64(stmt_, col);
}

double Row::getDouble(int col) const {
  return sqlite3_column_double(stmt_, col);
}

std::string Row::getText(int col) const {
  const auto* text = sqlite3_column_text(stmt_, col);
  if (!text) return {};
  // The length is asked after the text, as fetching the text may convert the value. Passing it
  // also keeps embedded NULs.
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

NullString Row::getNullString(int col) const {
  // The type is asked first because SQLite leaves it undefined once the value has been converted.
  if (isNull(col)) return {};
  return {getText(col), true};
}

NullInt64 Row::getNullInt64(int col) const {
  if (isNull(col)) return {};
  return {getInt(col), true};
}

Value Row::getValue(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER:
      return getInt(col);
    case SQLITE_FLOAT:
      return getDouble(col);
    case SQLITE_NULL:
      return std::monostate{};
    default:
      // Text and blobs both end up as a string of their bytes.
      return getText(col);
  }
}

// ---- Conn ----

Status Conn::queryOne(const Context& ctx, std::string_view sql, const Args& args, const RowFn& fn) {
  // The two flags tell the outcomes apart: stopped means fn accepted the row and the error was
  // only our way to end the query; found alone means fn itself failed; neither, with a good
  // status, means no rows.
  bool found = false;
  bool stopped = false;
  auto status = query(ctx, sql, args, [&](const Row& row) -> Status {
    found = true;
    VN_TRY(fn(row));
    stopped = true;
    return base::fail("stop after the first row");
  });
  if (stopped) return {};
  if (!status || found) return status;
  return base::fail("sql: no rows in result set", ErrorKind::NoRows);
}

// ---- Db ----

Db::Db() : cache_(std::make_unique<Cache>()), interrupt_(std::make_shared<Interrupt>()) {}

// A Tx shares ownership of its Db, so no transaction can still be open here.
Db::~Db() {
  (void)close();
}

Result<std::shared_ptr<Db>> Db::open(const std::string& path,
                                     const std::vector<std::string>& pragmas) {
  std::shared_ptr<Db> db(new Db());
  db->path_ = path;
  VN_ASSIGN(handle, openConnection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
  sqlite3_extended_result_codes(handle, 1);
  db->handle_ = handle;
  db->interrupt_->handle = handle;
  for (const auto& pragma : pragmas) {
    if (auto done = db->exec(Context::background(), pragmaText(pragma)); !done) {
      (void)db->close();
      return std::unexpected(done.error());
    }
  }
  return db;
}

Result<std::unique_lock<std::timed_mutex>> Db::acquire(const Context& ctx) {
  if (closed_) return closedError();
  // A thread must not try to lock a timed_mutex it already holds, so re-entry is caught by thread
  // id first. Reading without the lock is enough, because only this thread stores its own id.
  auto self = std::this_thread::get_id();
  if (txOwner_.load() == self) return base::fail("database is locked by this thread's transaction");
  if (stmtOwner_.load() == self) return base::fail("database is busy with this thread's statement");
  VN_TRY(ctx.err());
  std::unique_lock lock(mu_, std::defer_lock);
  // Waiting in slices lets an ended context be noticed: one that ends after 50 ms is seen at the
  // end of the third slice, at about 60 ms.
  while (!lock.try_lock_for(kLockSlice))
    VN_TRY(ctx.err());
  // Looked at again under the lock, as close may have finished while this thread waited.
  if (!handle_) return closedError();
  return lock;
}

Result<std::int64_t> Db::exec(const Context& ctx, std::string_view sql, const Args& args) {
  auto lock = acquire(ctx);
  if (!lock) return std::unexpected(lock.error());
  OwnerMark mark(stmtOwner_);
  return execLocked(ctx, sql, args);
}

Status Db::query(const Context& ctx, std::string_view sql, const Args& args, const RowFn& fn) {
  auto lock = acquire(ctx);
  if (!lock) return std::unexpected(lock.error());
  // fn runs with the lock held. If it calls this Db again, acquire sees the mark and returns an
  // error instead of waiting for itself.
  OwnerMark mark(stmtOwner_);
  return queryLocked(ctx, sql, args, fn);
}

Status Db::execScript(const Context& ctx, std::string_view sql) {
  auto lock = acquire(ctx);
  if (!lock) return std::unexpected(lock.error());
  OwnerMark mark(stmtOwner_);
  return scriptLocked(ctx, sql);
}

Result<std::int64_t> Db::execLocked(const Context& ctx, std::string_view sql, const Args& args) {
  VN_TRY(ctx.err());
  InterruptWatch watch(interrupt_, ctx);
  std::size_t next = 0;
  std::int64_t changes = 0;
  std::string_view rest = sql;
  while (!isBlank(rest)) {
    // prepare takes its text by value, so writing the remainder back into the same variable does
    // not disturb it.
    auto stmt = cache_->prepare(handle_, rest, &rest);
    if (!stmt) return std::unexpected(stmt.error());
    if (!stmt->get()) break;
    VN_TRY(bindArgs(handle_, stmt->get(), args, next, isBlank(rest)));
    VN_TRY(stepAll(ctx, handle_, stmt->get(), nullptr));
    // Overwritten on each turn, so the result for several statements is the last count, not a sum.
    changes = sqlite3_changes64(handle_);
  }
  // bindArgs notices surplus arguments only when nothing but blanks follow. Empty text or a
  // trailing comment leaves them to this check.
  if (next != args.size())
    return base::failf("sql: expected {} arguments, got {}", next, args.size());
  return changes;
}

Status Db::queryLocked(const Context& ctx, std::string_view sql, const Args& args,
                       const RowFn& fn) {
  VN_TRY(ctx.err());
  InterruptWatch watch(interrupt_, ctx);
  std::string_view rest;
  auto stmt = cache_->prepare(handle_, sql, &rest);
  if (!stmt) return std::unexpected(stmt.error());
  if (!stmt->get()) {
    if (!args.empty()) return base::failf("sql: expected 0 arguments, got {}", args.size());
    return {};
  }
  std::size_t next = 0;
  // Passes true because only the first statement of the text runs here, so it has to use all the
  // arguments.
  VN_TRY(bindArgs(handle_, stmt->get(), args, next, true));
  return stepAll(ctx, handle_, stmt->get(), &fn);
}

Status Db::scriptLocked(const Context& ctx, std::string_view sql) {
  VN_TRY(ctx.err());
  InterruptWatch watch(interrupt_, ctx);
  const char* at = sql.data();
  const char* end = sql.data() + sql.size();
  while (at < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    // Each statement is compiled only after the previous one has run, as it may use a table that
    // one created. A failure stops the script, and the statements before it keep their effect
    // unless a surrounding transaction is rolled back.
    if (sqlite3_prepare_v2(handle_, at, static_cast<int>(end - at), &raw, &tail) != SQLITE_OK)
      return sqliteError(handle_);
    Statement stmt(raw, nullptr);
    at = tail;
    // Only blanks or a comment were left; at has already moved past them.
    if (!raw) continue;
    VN_TRY(stepAll(ctx, handle_, raw, nullptr));
  }
  return {};
}

Result<std::unique_ptr<Tx>> Db::begin(const Context& ctx) {
  auto lock = acquire(ctx);
  if (!lock) return std::unexpected(lock.error());
  {
    OwnerMark mark(stmtOwner_);
    // IMMEDIATE takes SQLite's write lock now, so a conflict with another connection shows here
    // and not halfway through. On failure the local lock is released on return.
    VN_TRY(execLocked(ctx, "BEGIN IMMEDIATE", {}));
  }
  txOwner_ = std::this_thread::get_id();
  // The Tx takes over the held lock. It has to be finished on this same thread, since a mutex may
  // be unlocked only by the thread that locked it.
  return std::unique_ptr<Tx>(new Tx(shared_from_this(), std::move(*lock)));
}

Status Db::checkpointInBackground() {
  auto lock = acquire(Context::background());
  if (!lock) return std::unexpected(lock.error());
  // A second call finds the task in place and changes nothing.
  if (checkpointer_) return {};
  OwnerMark mark(stmtOwner_);
  VN_ASSIGN(own, openConnection(path_, SQLITE_OPEN_READWRITE));
  VN_ASSIGN(checkpointer, WalCheckpointer::start(own));
  // The pragma drops any WAL hook, so it comes before ours.
  VN_TRY(execLocked(Context::background(), "PRAGMA wal_autocheckpoint = 0", {}));
  checkpointer->hookInto(handle_);
  checkpointer_ = std::move(checkpointer);
  checkpointing_ = true;
  return {};
}

Status Db::close() {
  auto self = std::this_thread::get_id();
  // These checks come before closed_ is set, so a refused close leaves the database usable.
  if (txOwner_.load() == self) return base::fail("database is locked by this thread's transaction");
  if (stmtOwner_.load() == self) return base::fail("database is busy with this thread's statement");
  // The first caller does the work; later ones succeed at once, without waiting for it to finish.
  if (closed_.exchange(true)) return {};
  std::lock_guard lock(mu_);
  // Before the connection's own close, which checkpoints what is left and removes the WAL.
  checkpointer_.reset();
  checkpointing_ = false;
  // Finalizes the cached statements first; sqlite3_close_v2 would otherwise keep the connection
  // alive until they were gone.
  cache_.reset();
  {
    std::lock_guard guard(interrupt_->mu);
    // Cleared under the callbacks' mutex, so a context ending now cannot interrupt a connection
    // being closed.
    interrupt_->handle = nullptr;
  }
  sqlite3_close_v2(handle_);
  handle_ = nullptr;
  return {};
}

// ---- Tx ----

Tx::~Tx() {
  if (open_) (void)rollback();
}

Result<std::int64_t> Tx::exec(const Context& ctx, std::string_view sql, const Args& args) {
  // Once finished, the Tx no longer holds the lock that the *Locked methods rely on, so nothing
  // may pass this point.
  if (!open_) return base::fail(std::string(kTxDone));
  return db_->execLocked(ctx, sql, args);
}

Status Tx::query(const Context& ctx, std::string_view sql, const Args& args, const RowFn& fn) {
  if (!open_) return base::fail(std::string(kTxDone));
  // Skips acquire, so fn may run further statements on the same Tx; one with the same text gets
  // its own copy from the cache.
  return db_->queryLocked(ctx, sql, args, fn);
}

Status Tx::execScript(const Context& ctx, std::string_view sql) {
  if (!open_) return base::fail(std::string(kTxDone));
  return db_->scriptLocked(ctx, sql);
}

Status Tx::commit() {
  return finish("COMMIT");
}

Status Tx::rollback() {
  return finish("ROLLBACK");
}

Status Tx::finish(std::string_view sql) {
  if (!open_) return base::fail(std::string(kTxDone));
  Status status;
  // SQLite may already have rolled back on its own (after some errors): a rollback then has
  // nothing left to end, while a commit must still fail.
  bool active = !sqlite3_get_autocommit(db_->handle_);
  if (active || sql != "ROLLBACK") {
    // Runs under the background context, so a caller's ended context cannot keep the transaction
    // from being closed.
    if (auto done = db_->execLocked(Context::background(), sql, {}); !done)
      status = std::unexpected(done.error());
  }
  // A failed COMMIT leaves the transaction open; end it so the connection is usable again.
  if (!status && !sqlite3_get_autocommit(db_->handle_))
    (void)db_->execLocked(Context::background(), "ROLLBACK", {});
  // Finished even when the commit failed: a second commit or rollback gets the kTxDone error.
  open_ = false;
  // Cleared before the unlock; afterwards it could erase the id of a thread that has just begun
  // its own transaction.
  db_->txOwner_ = std::thread::id();
  lock_.unlock();
  return status;
}

}  // namespace varnel::database
