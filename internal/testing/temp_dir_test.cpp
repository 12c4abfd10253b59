/*
 * Makes two folders from one prefix and checks that they differ, admit only their owner, and
 * vanish with nested contents at scope end.
 */
#include "internal/testing/temp_dir.hpp"

#include <fstream>

#include <gtest/gtest.h>

namespace varnel::testing {
namespace {

TEST(TempDir, PrivateFolderGoesWithItsContents) {
  std::filesystem::path kept;
  {
    TempDir a("varnel-tempdir"), b("varnel-tempdir");
    // Copied out, since a is gone by the last check.
    kept = a.path();
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(a.path().filename().string().starts_with("varnel-tempdir-"));
    auto st = std::filesystem::status(a.path());
    // The mask drops set-id and sticky bits, leaving mkdtemp's 0700 to compare.
    EXPECT_EQ(st.permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(a / "sub" / "deeper");
    std::ofstream(a / "sub" / "deeper" / "f.txt") << "x";
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace varnel::testing
