#pragma once

// A migrated database in a fresh temporary folder, for query tests.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/context.hpp"
#include "internal/database/db.hpp"
#include "internal/database/db_testing.hpp"
#include "internal/database/queries/queries.hpp"

namespace varnel::database::queries::testing {

class QueriesTest : public database::testing::MigratedDbTest {
 protected:
  QueriesTest() : MigratedDbTest("varnel-queries") {}

  Queries q() const { return Queries(db_); }
  // Runs a statement directly (fixture rows, time adjustments).
  void sql(std::string_view text, const Args& args = {}) {
    auto r = db_->exec(ctx, text, args);
    ASSERT_TRUE(r) << r.error().message();
  }

  base::Context ctx = base::Context::background();
};

// The ID of every row, in order.
template <typename T>
std::vector<std::string> ids(const std::vector<T>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows)
    out.push_back(r.ID);
  return out;
}

}  // namespace varnel::database::queries::testing
