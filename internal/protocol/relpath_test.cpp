#include "internal/protocol/relpath.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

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

// A size a listing gives that is no size (negative, past 64 bits) skips its file; a size left
// out is 0, as servers leave out the size of an empty file.
TEST(ListedSizes, SizesThatAreNoneSkipTheirFiles) {
  const std::pair<std::string, std::int64_t> cases[] = {
      {"12", 12},
      {" 12 ", 12},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"", 0},
      {"abc", 0},
      {"-0", 0},
      {"-4", -1},
      {"9223372036854775808", -1},
      {"-99999999999999999999", -1}};
  for (const auto& [text, want] : cases)
    EXPECT_EQ(parseListedSize(text), want) << text;

  Listing out;
  addListedFile(out, FileInfo{"ok.bin", 3});
  addListedFile(out, FileInfo{"bad.bin", -1});
  ASSERT_EQ(out.files.size(), 1u);
  EXPECT_EQ(out.files[0].Path, "ok.bin");
  ASSERT_EQ(out.skipped.size(), 1u);
  EXPECT_EQ(out.skipped[0].Path, "bad.bin");
  EXPECT_EQ(out.skipped[0].Size, 0);
  EXPECT_EQ(out.skipped[0].Reason, "invalid size");
}

// Entries count however they come, in folders or pages: the listing that passes the bound fails,
// naming where it was when it did.
TEST(WalkBounds, AListingPastTheEntryBoundFails) {
  WalkBounds bounds;
  for (std::size_t i = 0; i < kMaxListingEntries / 1000; ++i)
    ASSERT_TRUE(bounds.countEntries(1000, "/page"));
  ASSERT_TRUE(bounds.countEntries(0, "/empty"));
  auto st = bounds.countEntries(2, "/a/b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "listing larger than 2000000 entries: /a/b");
}

}  // namespace
}  // namespace varnel::protocol
