#pragma once

// Test helpers for the tests of the database and of the packages above it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "internal/database/db.hpp"

namespace varnel::database::testing {

// A fresh folder below the system temp folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "varnel-db-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? pattern : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A migrated database (varnel.db) in a fresh folder named after prefix below /tmp, closed and
// removed afterwards. A fixture that extends SetUp calls this one first and returns on
// HasFatalFailure(); one that extends TearDown calls this one last.
class MigratedDbTest : public ::testing::Test {
 protected:
  explicit MigratedDbTest(std::string prefix = "varnel-db") : prefix_(std::move(prefix)) {}

  void SetUp() override {
    std::string tmpl = "/tmp/" + prefix_ + "-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto db = Open(dir_ + "/varnel.db");
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    auto st = Migrate(db_);
    ASSERT_TRUE(st) << st.error().message();
  }
  void TearDown() override {
    if (db_) (void)db_->close();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  std::shared_ptr<Db> db_;
  std::string dir_;

 private:
  std::string prefix_;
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
