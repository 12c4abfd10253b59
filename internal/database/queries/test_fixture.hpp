/*
 * GoogleTest fixture behind the query tests. SetUp opens and migrates the database, tests use q()
 * for query methods and sql() for raw statements, and TearDown closes the handle before deleting
 * the folder. GoogleTest builds a new fixture object per test, so rows do not carry over.
 */
#pragma once

// A migrated database in a fresh temporary folder, for query tests.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/context.hpp"
#include "internal/database/db.hpp"
#include "internal/database/queries/queries.hpp"

namespace varnel::database::queries::testing {

class QueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable array: mkdtemp replaces the six X characters in place.
    char tmpl[] = "/tmp/varnel-queries-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto db = Open(dir_ + "/varnel.db");
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    auto st = Migrate(db_);
    ASSERT_TRUE(st) << st.error().message();
  }
  void TearDown() override {
    // db_ is still null if SetUp stopped at an earlier assertion.
    if (db_) (void)db_->close();
    std::filesystem::remove_all(dir_);
  }
  Queries q() const { return Queries(db_); }
  // Runs a statement directly (fixture rows, time adjustments).
  void sql(std::string_view text, const Args& args = {}) {
    // A failed assertion leaves only this helper; the calling test is marked failed but continues.
    auto r = db_->exec(ctx, text, args);
    ASSERT_TRUE(r) << r.error().message();
  }

  base::Context ctx = base::Context::background();
  std::shared_ptr<Db> db_;
  std::string dir_;
};

}  // namespace varnel::database::queries::testing
