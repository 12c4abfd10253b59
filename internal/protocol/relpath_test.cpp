#include "internal/protocol/relpath.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varnel::protocol {
namespace {

TEST(RelPath, UnsafeShapes) {
  for (std::string ok : {"a.txt", "a/b.txt", "a\\b", "..a/b..", ".hidden/x", "C/x"})
    EXPECT_FALSE(isUnsafeRelPath(ok)) << ok;
  for (std::string bad : std::initializer_list<std::string>{
           "", "/etc/passwd", "a//b", "a/./b", "./a", "a/..", "../a", "a/", "C:x", "c:/x",
           std::string("a\0b", 3), "w\r\nDELE x/y.txt", "a\nb", "a\rb"})
    EXPECT_TRUE(isUnsafeRelPath(bad)) << bad;
}

}  // namespace
}  // namespace varnel::protocol
