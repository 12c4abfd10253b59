#pragma once

// Test helpers for the tests of the database and of the packages above it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "internal/database/db.hpp"
#include "internal/testing/temp_dir.hpp"

namespace varnel::database::testing {

// A migrated database (varnel.db) in a fresh folder named after prefix, closed and
// removed afterwards. A fixture that extends SetUp calls this one first and returns on
// HasFatalFailure(); one that extends TearDown calls this one last.
class MigratedDbTest : public ::testing::Test {
 protected:
  explicit MigratedDbTest(std::string prefix = "varnel-db") : prefix_(std::move(prefix)) {}

  void SetUp() override {
    folder_.emplace(prefix_);
    dir_ = folder_->string();
    auto db = Open(dir_ + "/varnel.db");
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    auto st = Migrate(db_);
    ASSERT_TRUE(st) << st.error().message();
  }
  void TearDown() override {
    if (db_) (void)db_->close();
    folder_.reset();
  }

  std::shared_ptr<Db> db_;
  std::string dir_;

 private:
  std::string prefix_;
  std::optional<varnel::testing::TempDir> folder_;
};

inline std::int64_t count(Conn& conn, const std::string& sql, const Args& args = {}) {
  std::int64_t n = -1;
  auto st = conn.queryOne(base::Context::background(), sql, args, [&](const Row& row) {
    n = row.getInt(0);
    return base::Status{};
  });
  EXPECT_TRUE(st) << st.error().message();
  return n;
}

inline std::string errorText(const base::Status& st) {
  return st ? "" : st.error().message();
}

template <typename T>
std::string errorText(const base::Result<T>& r) {
  return r ? "" : r.error().message();
}

}  // namespace varnel::database::testing
