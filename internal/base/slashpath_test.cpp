/*
 * Checks the slash path helpers on empty, rooted and relative input and on paths that climb above
 * their start.
 */
#include <gtest/gtest.h>

#include "internal/base/slashpath.hpp"

namespace varnel::base {
namespace {

TEST(Path, CleanAndJoin) {
  // In "a/b/../../.." the first two ".." remove b and a; the third finds nothing to remove and
  // stays.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", "."},
               {"/", "/"},
               {"a//b", "a/b"},
               {"a/./b/", "a/b"},
               {"a/../b", "b"},
               {"/../a", "/a"},
               {"../a", "../a"},
               {"a/b/../../..", ".."},
               {"/a/b/c/..", "/a/b"}};
  for (const auto& c : cases)
    EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
  // Joined as "/base/sub//file.txt" first; cleaning removes the double slash.
  EXPECT_EQ(joinPath({"/base", "sub/", "file.txt"}), "/base/sub/file.txt");
  EXPECT_EQ(joinPath({"", ""}), "");
  EXPECT_EQ(joinPath({"a", "", "b"}), "a/b");
  EXPECT_EQ(baseName("/a/b.txt"), "b.txt");
  EXPECT_EQ(dirName("a/b.txt"), "a");
  EXPECT_EQ(dirName("b.txt"), ".");
}

}  // namespace
}  // namespace varnel::base
