#pragma once

// Row counts for query tests that check what a statement left behind.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "internal/database/db.hpp"

namespace varnel::database::queries::testing {

inline std::int64_t countRows(Conn& db, const base::Context& ctx, const std::string& table) {
  std::int64_t n = -1;
  auto st = db.queryOne(ctx, "SELECT COUNT(*) FROM " + table, {}, [&](const Row& r) {
    n = r.getInt(0);
    return base::Status{};
  });
  EXPECT_TRUE(st) << st.error().message();
  return n;
}

}  // namespace varnel::database::queries::testing
