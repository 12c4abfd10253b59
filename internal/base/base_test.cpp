#include <algorithm>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/error.hpp"
#include "internal/base/io_buffer.hpp"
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

// A copy per file must not map, fault in and unmap its buffer each time: a freed transfer
// buffer serves the thread's next one of its size, within a bound, and is always page-aligned.
TEST(IoBuffer, FreedBuffersServeTheThreadsNextWithinABound) {
  const auto aligned = [](const IoBuffer& b) {
    return reinterpret_cast<std::uintptr_t>(b.data()) % 4096 == 0;
  };
  std::byte* first = nullptr;
  {
    IoBuffer b(1 << 20);
    EXPECT_TRUE(aligned(b));
    first = b.data();
    IoBuffer moved(std::move(b));  // freed once, by its last owner
    EXPECT_EQ(moved.data(), first);
  }
  {
    IoBuffer again(1 << 20);
    EXPECT_EQ(again.data(), first);
  }
  std::set<std::byte*> freed;
  {
    std::vector<IoBuffer> big;
    for (int i = 0; i < 4; ++i)
      big.emplace_back(4 << 20);
    for (const auto& b : big) {
      EXPECT_TRUE(aligned(b));
      freed.insert(b.data());
    }
  }
  std::vector<IoBuffer> next;
  for (int i = 0; i < 4; ++i)
    next.emplace_back(4 << 20);
  const auto reused = std::count_if(next.begin(), next.end(),
                                    [&](const IoBuffer& b) { return freed.contains(b.data()); });
  EXPECT_GE(reused, 1);
  EXPECT_LE(reused, 2);  // 8 MiB kept at most

  // Another thread's buffers go with it (the sanitizers' leak check sees to that).
  std::thread([] { IoBuffer b(1 << 20); }).join();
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
