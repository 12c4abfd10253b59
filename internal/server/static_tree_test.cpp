/*
 * Checks that the embedded static tree holds the expected scripts and images by looking into their
 * bytes: a known text in each script, the PNG signature and height in each image.
 */
#include "internal/server/static_tree.hpp"

#include <gtest/gtest.h>

namespace varnel::server {
namespace {

TEST(StaticTree, CarriesHtmxAndTheImages) {
  const auto& tree = base::embed::staticFiles();
  auto htmx = tree.open("js/htmx.min.js");
  ASSERT_TRUE(htmx);
  EXPECT_NE(htmx->find("2.0.4"), std::string_view::npos);
  auto sse = tree.open("js/sse.js");
  ASSERT_TRUE(sse);
  EXPECT_NE(sse->find("defineExtension('sse'"), std::string_view::npos);
  struct Image {
    const char* path;
    unsigned size;
  } images[] = {{"favicon-16.png", 16},
                {"favicon-32.png", 32},
                {"apple-touch-icon.png", 180},
                {"logo-dark.png", 40}};
  for (const auto& image : images) {
    auto png = tree.open(image.path);
    ASSERT_TRUE(png) << image.path;
    // The height ends at byte 24: 8 of signature, 4 of chunk length, 4 of chunk type, 4 of width,
    // then the height at offset 20, most significant byte first. Bytes 00 00 00 B4 give 180.
    ASSERT_GT(png->size(), 24u);
    EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n") << image.path;
    auto be32 = [&](std::size_t at) {
      auto b = [&](std::size_t i) { return static_cast<unsigned char>((*png)[at + i]); };
      return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
    };
    EXPECT_EQ(be32(20), image.size) << image.path;  // height from IHDR
  }
}

}  // namespace
}  // namespace varnel::server
