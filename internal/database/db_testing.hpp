#pragma once

// Test helpers for the database package's tests.

#include <gtest/gtest.h>

#include <filesystem>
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
