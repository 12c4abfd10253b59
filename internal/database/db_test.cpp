/*
 * Exercises the SQLite wrapper through a real database file. The fixture opens a fresh one with a
 * table kv for each test, and the tests drive Db and Tx through the Conn calls they share. They
 * cover how values are bound and read, exact error texts, context cancellation, and who may use
 * the connection while a transaction or a row callback is active. Failures come back as results
 * rather than exceptions, so the tests compare texts through errorText and use count to confirm
 * what reached the table.
 */
#include "internal/database/db.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/database/db_testing.hpp"
#include "internal/testing/temp_dir.hpp"

namespace varnel::database {
namespace {

using namespace std::chrono_literals;
using base::Context;
using base::Status;
using testing::count;
using testing::errorText;

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Open((dir_.path() / "t.db").string());
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = *opened;
    ASSERT_TRUE(db_->execScript(bg_, "CREATE TABLE kv (k TEXT PRIMARY KEY, v INTEGER, d REAL);"));
  }
  // Takes a Conn so that the same insert runs on the Db or inside a Tx. The change count is
  // dropped and only the outcome kept; a key already in kv fails on the primary key.
  Status put(Conn& conn, const std::string& k, Arg v) {
    auto r = conn.exec(bg_, "INSERT INTO kv (k, v) VALUES (?, ?)", {k, v});
    if (!r) return base::fail(r.error());
    return {};
  }

  // Members are destroyed in reverse order, so db_ lets go of the database before dir_ goes. Keep
  // dir_ declared first.
  varnel::testing::TempDir dir_{"varnel-db"};
  Context bg_ = Context::background();
  std::shared_ptr<Db> db_;
};

TEST_F(DbTest, RowGettersAndNulls) {
  ASSERT_TRUE(db_->exec(bg_, "INSERT INTO kv VALUES ('a', 7, 1.5), ('b', NULL, NULL)"));
  std::vector<std::string> seen;
  auto st = db_->query(bg_, "SELECT k, v, d FROM kv ORDER BY k", {}, [&](const Row& row) {
    EXPECT_EQ(row.columnCount(), 3);
    EXPECT_EQ(row.columnName(1), "v");
    if (row.getText(0) == "a") {
      EXPECT_EQ(row.getNullInt64(1), (NullInt64{7, true}));
      EXPECT_EQ(row.getValue(2), Value(1.5));
      EXPECT_EQ(row.getNullString(0), (NullString{"a", true}));
    } else {
      EXPECT_TRUE(row.isNull(1));
      // A NULL column compares equal to a default-built NullInt64, while the row above gives {7,
      // true}.
      EXPECT_EQ(row.getNullInt64(1), NullInt64{});
      EXPECT_EQ(row.getNullString(2), NullString{});
      EXPECT_EQ(row.getValue(2), Value(std::monostate{}));
    }
    seen.push_back(row.getText(0));
    return Status{};
  });
  ASSERT_TRUE(st) << errorText(st);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  // Nullable arguments bind NULL when not valid.
  ASSERT_TRUE(
      db_->exec(bg_, "INSERT INTO kv (k, v) VALUES (?, ?)", {NullString{"c", true}, NullInt64{}}));
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM kv WHERE k = 'c' AND v IS NULL"), 1);
  // Borrowed texts bind as the texts they view; an empty one is the empty text, not NULL.
  const std::string key = "d";
  ASSERT_TRUE(db_->exec(bg_, "INSERT INTO kv (k, v) VALUES (?, ?)",
                        {Arg::borrowed(key), Arg::borrowed(std::string_view())}));
  // The column has INTEGER affinity, but an empty text cannot become a number and is stored as
  // text. Had NULL been bound, v = '' would not be true and the count would be 0.
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM kv WHERE k = 'd' AND v = ''"), 1);
}

TEST_F(DbTest, QueryOneFirstRowOrNoRows) {
  ASSERT_TRUE(put(*db_, "a", 1));
  ASSERT_TRUE(put(*db_, "b", 2));
  int calls = 0;
  // Two rows match, yet the callback runs once: queryOne stops after the first, which ORDER BY
  // makes the row of "a".
  auto st = db_->queryOne(bg_, "SELECT v FROM kv ORDER BY k", {}, [&](const Row&) {
    ++calls;
    return Status{};
  });
  EXPECT_TRUE(st);
  EXPECT_EQ(calls, 1);

  st = db_->queryOne(bg_, "SELECT v FROM kv WHERE k = ?", {"zz"},
                     [](const Row&) { return Status{}; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sql: no rows in result set");
  EXPECT_TRUE(st.error().is(base::ErrorKind::NoRows));

  // The callback's own error comes back unchanged.
  st = db_->queryOne(bg_, "SELECT v FROM kv", {}, [](const Row&) { return base::fail("bad row"); });
  EXPECT_EQ(errorText(st), "bad row");
}

TEST_F(DbTest, ErrorsKeepSqliteText) {
  ASSERT_TRUE(put(*db_, "a", 1));
  // The second insert reuses the primary key "a", and SQLite's own message must come through
  // without a prefix.
  EXPECT_EQ(errorText(put(*db_, "a", 2)), "UNIQUE constraint failed: kv.k");
  EXPECT_EQ(errorText(db_->exec(bg_, "SELEC 1")), "near \"SELEC\": syntax error");
  EXPECT_EQ(errorText(db_->exec(bg_, "SELECT ?", {})), "sql: expected 1 arguments, got 0");
  EXPECT_EQ(errorText(db_->exec(bg_, "SELECT 1", {1})), "sql: expected 0 arguments, got 1");
  // A failed statement leaves the connection usable.
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM kv"), 1);
}

TEST_F(DbTest, ExecReportsChangesAndRunsEveryStatement) {
  ASSERT_TRUE(put(*db_, "a", 1));
  ASSERT_TRUE(put(*db_, "b", 1));
  // Both rows hold 1, so both become 5 and the reported change count is 2.
  auto n = db_->exec(bg_, "UPDATE kv SET v = ? WHERE v = ?", {5, 1});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  // Arguments are dealt out across the statements in order, "x" to the first and "y" to the
  // second. Giving "x" to both would break the primary key. The two rows above plus these make 4.
  ASSERT_TRUE(
      db_->exec(bg_, "INSERT INTO kv (k) VALUES (?); INSERT INTO kv (k) VALUES (?);", {"x", "y"}));
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM kv"), 4);
}

TEST_F(DbTest, CancelledContextRefusesEveryCall) {
  auto [ctx, cancel] = base::withCancel(bg_);
  cancel();
  EXPECT_EQ(errorText(db_->exec(ctx, "SELECT 1")), "context canceled");
  EXPECT_EQ(errorText(db_->query(ctx, "SELECT 1", {}, [](const Row&) { return Status{}; })),
            "context canceled");
  EXPECT_EQ(errorText(db_->begin(ctx)), "context canceled");
  // The transaction starts under a live context, so only the call given the cancelled one is
  // refused. That refusal must not spoil the transaction, which still commits.
  auto tx = db_->begin(bg_);
  ASSERT_TRUE(tx);
  EXPECT_EQ(errorText((*tx)->exec(ctx, "SELECT 1")), "context canceled");
  EXPECT_TRUE((*tx)->commit());
}

TEST_F(DbTest, ContextEndInterruptsLongStatement) {
  auto [ctx, cancel] = base::withTimeout(bg_, 100ms);
  auto start = base::Clock::now();
  // The recursion has no end condition, so the statement stops only when the 100ms deadline
  // interrupts it. The 5s bound leaves room for a slow machine, and the count afterwards shows
  // that the connection still works.
  auto st = db_->exec(ctx,
                      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                      "SELECT MAX(x) FROM c");
  EXPECT_EQ(errorText(st), "context deadline exceeded");
  EXPECT_LT(base::Clock::now() - start, 5s);
  EXPECT_EQ(count(*db_, "SELECT 1"), 1);
}

TEST_F(DbTest, TransactionOwnerCannotReenter) {
  auto tx = db_->begin(bg_);
  ASSERT_TRUE(tx);
  const std::string locked = "database is locked by this thread's transaction";
  // While this thread holds the transaction, a call on the Db itself gets an error at once, since
  // waiting would mean waiting for itself. Work has to go through the Tx until it ends.
  EXPECT_EQ(errorText(db_->exec(bg_, "SELECT 1")), locked);
  EXPECT_EQ(errorText(db_->begin(bg_)), locked);
  EXPECT_EQ(errorText(db_->close()), locked);
  ASSERT_TRUE(put(**tx, "a", 1));
  ASSERT_TRUE((*tx)->commit());
  EXPECT_EQ(errorText((*tx)->exec(bg_, "SELECT 1")),
            "sql: transaction has already been committed or rolled back");
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM kv"), 1);
}

TEST_F(DbTest, StatementCallbackCannotReenter) {
  ASSERT_TRUE(put(*db_, "a", 1));
  std::string inner;
  // Outside a transaction, a row callback may not call back into the Db. The inner error is stored
  // rather than returned, so the outer query still succeeds.
  ASSERT_TRUE(db_->query(bg_, "SELECT k FROM kv", {}, [&](const Row&) {
    inner = errorText(db_->exec(bg_, "SELECT 1"));
    return Status{};
  }));
  EXPECT_EQ(inner, "database is busy with this thread's statement");
}

TEST_F(DbTest, NestedStatementsInTransaction) {
  ASSERT_TRUE(put(*db_, "a", 1));
  ASSERT_TRUE(put(*db_, "b", 2));
  auto tx = db_->begin(bg_);
  ASSERT_TRUE(tx);
  // The same text nested inside its own row callback needs a second statement.
  const std::string sql = "SELECT v FROM kv WHERE k = ?";
  std::int64_t sum = 0;
  // The outer row adds 1 for "a" and the nested query adds 2 for "b", giving 3. The inner status
  // is returned, so a failure inside would also fail the outer query.
  ASSERT_TRUE((*tx)->query(bg_, sql, {"a"}, [&](const Row& outer) {
    sum += outer.getInt(0);
    return (*tx)->queryOne(bg_, sql, {"b"}, [&](const Row& row) {
      sum += row.getInt(0);
      return Status{};
    });
  }));
  EXPECT_EQ(sum, 3);
  // A RETURNING statement stopped after its first row must not block COMMIT.
  ASSERT_TRUE((*tx)->queryOne(bg_, "INSERT INTO kv (k) VALUES ('c'), ('d') RETURNING k", {},
                              [](const Row&) { return Status{}; }));
  EXPECT_TRUE((*tx)->commit());
  // Both 'c' and 'd' were inserted although only the first returned row was read: 2 rows before
  // plus 2 make 4.
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM kv"), 4);
}

TEST_F(DbTest, TransactionRollsBackWhenDropped) {
  {
    // The inner block ends the life of this Tx without a commit. The count after it runs on the Db
    // from the same thread, so it also shows that the connection was given back.
    auto tx = db_->begin(bg_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(put(**tx, "a", 1));
  }
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM kv"), 0);
  auto tx = db_->begin(bg_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(put(**tx, "b", 1));
  ASSERT_TRUE((*tx)->rollback());
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM kv"), 0);
}

TEST_F(DbTest, WaitForTransactionHonoursContext) {
  auto tx = db_->begin(bg_);
  ASSERT_TRUE(tx);
  std::string waited;
  // The main thread keeps its transaction open until after join, so the other thread can only
  // finish by giving up at its 50ms deadline. A wait that ignored the context would hang here.
  std::thread other([&] {
    auto [ctx, cancel] = base::withTimeout(Context::background(), 50ms);
    waited = errorText(db_->exec(ctx, "SELECT 1"));
  });
  other.join();
  EXPECT_EQ(waited, "context deadline exceeded");
  ASSERT_TRUE((*tx)->commit());
}

TEST_F(DbTest, ConcurrentWritersSerialise) {
  constexpr int kThreads = 4, kEach = 100;
  // Worker threads only count failures, and the main thread checks the total after joining them.
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string key = std::to_string(t) + "-" + std::to_string(i);
        // Even numbers write directly and odd ones through a transaction, so both paths compete
        // for the connection. Keys such as "2-17" are unique, so 4 threads of 100 writes must
        // leave 400 rows.
        if (i % 2 == 0) {
          if (!put(*db_, key, i)) ++failures;
          continue;
        }
        auto tx = db_->begin(bg_);
        if (!tx || !put(**tx, key, i) || !(*tx)->commit()) ++failures;
      }
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM kv"), kThreads * kEach);
}

TEST_F(DbTest, ClosedDatabaseAnswersClosed) {
  ASSERT_TRUE(db_->close());
  // Closing twice is allowed: the second call succeeds too, while other calls answer with the
  // Closed kind.
  EXPECT_TRUE(db_->close());
  EXPECT_EQ(errorText(db_->exec(bg_, "SELECT 1")), "database is closed");
  EXPECT_EQ(errorText(db_->begin(bg_)), "database is closed");
  EXPECT_TRUE(db_->exec(bg_, "SELECT 1").error().is(base::ErrorKind::Closed));
}

}  // namespace
}  // namespace varnel::database
