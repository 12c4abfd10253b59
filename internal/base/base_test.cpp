#include <algorithm>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/random.hpp"

namespace varnel::base {
namespace {

TEST(Error, WrapKeepsCauseTextAndKind) {
  Error cause("no such file or directory", ErrorKind::NotExist, 2);
  Error wrapped = cause.wrap("open \"/x\"").wrap("load pair");
  EXPECT_EQ(wrapped.message(), "load pair: open \"/x\": no such file or directory");
  EXPECT_TRUE(wrapped.is(ErrorKind::NotExist));
  EXPECT_EQ(wrapped.sysErrno(), 2);
  EXPECT_EQ(errnoError(ENOENT, "stat").message(), "stat: no such file or directory");
}

TEST(Json, EscapesHtmlAndKeepsOrder) {
  nlohmann::ordered_json rec;
  rec["zeta"] = "<b>&</b>";
  rec["alpha"] = "line\xe2\x80\xa8sep";
  EXPECT_EQ(encodeJson(rec),
            "{\"zeta\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\",\"alpha\":\"line\\u2028sep\"}\n");
  nlohmann::json map;
  map["b"] = 1;
  map["a"] = std::string("x\xff");
  EXPECT_EQ(encodeJson(map), "{\"a\":\"x\xef\xbf\xbd\",\"b\":1}\n");
}

TEST(Random, UuidAndCodecs) {
  std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::string a = newUUID(), b = newUUID();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, b);
  // More than one read of the source: every id well formed and none repeated.
  auto many = newUUIDs(5000);
  ASSERT_EQ(many.size(), 5000u);
  EXPECT_TRUE(std::all_of(many.begin(), many.end(),
                          [&](const std::string& id) { return std::regex_match(id, form); }));
  EXPECT_EQ(std::set<std::string>(many.begin(), many.end()).size(), many.size());
  EXPECT_TRUE(newUUIDs(0).empty());
  EXPECT_EQ(base64Encode("hello"), "aGVsbG8=");
  EXPECT_EQ(*base64Decode("aGVsbG8="), "hello");
  for (const char* bad : {"aGVsbG8", "aGVsbG9=", "aGV sbG8=", "a===", "aGVs\nbG8="})
    EXPECT_FALSE(base64Decode(bad)) << bad;
  EXPECT_EQ(*hexDecode(hexEncode(std::string("\x00\xff", 2))), std::string("\x00\xff", 2));
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
}

}  // namespace
}  // namespace varnel::base
