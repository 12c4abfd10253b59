#include <algorithm>
#include <limits>
#include <optional>
#include <regex>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/gostyle.hpp"
#include "internal/base/json.hpp"
#include "internal/base/random.hpp"
#include "internal/base/timefmt.hpp"

namespace varnel::base {
namespace {

using namespace std::chrono;

TEST(Error, WrapKeepsCauseTextAndKind) {
  Error cause("no such file or directory", ErrorKind::NotExist, 2);
  Error wrapped = cause.wrap("open \"/x\"").wrap("load pair");
  EXPECT_EQ(wrapped.message(), "load pair: open \"/x\": no such file or directory");
  EXPECT_TRUE(wrapped.is(ErrorKind::NotExist));
  EXPECT_EQ(wrapped.sysErrno(), 2);
  EXPECT_EQ(errnoError(ENOENT, "stat").message(), "stat: no such file or directory");
}

TEST(Duration, ParseTable) {
  struct Case {
    const char* text;
    long long nanos;
  } cases[] = {
      {"24h", 24LL * 3600 * 1000000000},
      {"90m", 90LL * 60 * 1000000000},
      {"1h30m", 90LL * 60 * 1000000000},
      {"1.5s", 1500000000},
      {"300ms", 300000000},
      {"-2m", -120LL * 1000000000},
      {"0", 0},
      {"1\xc2\xb5s", 1000},
  };
  for (const auto& c : cases) {
    auto d = parseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().message();
    EXPECT_EQ(d->count(), c.nanos) << c.text;
  }
  for (const char* bad : {"", "abc", "10", "1x", ".s", "5 m"}) {
    auto d = parseDuration(bad);
    EXPECT_FALSE(d) << bad;
  }
  EXPECT_EQ(parseDuration("abc").error().message(), "time: invalid duration \"abc\"");
}

TEST(Duration, FormatTable) {
  EXPECT_EQ(formatDuration(0s), "0s");
  EXPECT_EQ(formatDuration(90s), "1m30s");
  EXPECT_EQ(formatDuration(24h), "24h0m0s");
  EXPECT_EQ(formatDuration(1500ms), "1.5s");
  EXPECT_EQ(formatDuration(300ms), "300ms");
  EXPECT_EQ(formatDuration(nanoseconds(1500)), "1.5\xc2\xb5s");
  EXPECT_EQ(formatDuration(-90s), "-1m30s");
}

TEST(Quote, GoEscapes) {
  EXPECT_EQ(quote("plain"), "\"plain\"");
  EXPECT_EQ(quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quote("tab\there\nnl"), "\"tab\\there\\nnl\"");
  EXPECT_EQ(quote(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
  EXPECT_EQ(quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(quote("bad\xff"), "\"bad\\xff\"");
}

TEST(Path, CleanAndJoin) {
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
  EXPECT_EQ(joinPath({"/base", "sub/", "file.txt"}), "/base/sub/file.txt");
  EXPECT_EQ(joinPath({"", ""}), "");
  EXPECT_EQ(joinPath({"a", "", "b"}), "a/b");
  EXPECT_EQ(baseName("/a/b.txt"), "b.txt");
  EXPECT_EQ(dirName("a/b.txt"), "a");
  EXPECT_EQ(dirName("b.txt"), ".");
}

// Names an SMB server takes for one: simple upper case per code point of the first plane.
TEST(FoldCase, SimpleUpperCaseOfTheFirstPlane) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"REPORT.txt", "REPORT.TXT"},
      {"a/B.txt", "A/B.TXT"},
      {"\xc3\xa4rger \xc3\xbf", "\xc3\x84RGER \xc5\xb8"},          // ä ÿ -> Ä Ÿ
      {"\xc4\xb1 \xc5\xbf \xc2\xb5", "I S \xce\x9c"},              // ı ſ µ -> I S Μ
      {"\xcf\x82\xcf\x83 \xd1\x8f", "\xce\xa3\xce\xa3 \xd0\xaf"},  // ς σ я -> Σ Σ Я
      {"\xc3\x9f \xe2\x84\xaa", "\xc3\x9f \xe2\x84\xaa"},          // ß, Kelvin sign
      {"\xf0\x90\x90\xa8", "\xf0\x90\x90\xa8"},                    // above the plane
      {"x\xff\xc3", "X\xff\xc3"},                                  // invalid bytes
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(foldCase(c.in), c.want) << c.in;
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

TEST(TimeText, SqlAndRfc3339) {
  auto t = sys_days(2026y / 4 / 25) + 13h + 5min + 9s + 120ms;
  EXPECT_EQ(formatSQLTime(t), "2026-04-25 13:05:09");
  EXPECT_EQ(formatRFC3339(t, true), "2026-04-25T13:05:09Z");
  EXPECT_EQ(formatRFC3339Nano(t, true), "2026-04-25T13:05:09.12Z");
  auto back = parseSQLTime("2026-04-25 13:05:09");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, floor<seconds>(t));
  auto off = parseRFC3339("2026-04-25T15:05:09+02:00");
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, floor<seconds>(t));
  EXPECT_FALSE(parseRFC3339("2026-04-25 13:05:09"));
  EXPECT_FALSE(parseSQLTime("yesterday"));
}

// The clock holds 1677-09-21 to 2262-04-11; a time beyond it is none, never a wrapped one.
TEST(TimeText, TimesBeyondTheClockAreNone) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::optional<SysTime> got;
    std::optional<SysTime> want;
  };
  const SysTime lastSecond{seconds(9223372035) + nanoseconds(999999999)};
  Case cases[] = {
      {clockTime(seconds(0)), SysTime{}},
      {clockTime(seconds(1), nanoseconds(-1)), SysTime{nanoseconds(999999999)}},
      {clockTime(seconds(9223372035), nanoseconds(999999999)), lastSecond},
      {clockTime(seconds(9223372036)), std::nullopt},
      {clockTime(seconds(9223372035), nanoseconds(1'000'000'000)), std::nullopt},
      {clockTime(seconds(-9223372036)), SysTime{seconds(-9223372036)}},
      {clockTime(seconds(-9223372036), nanoseconds(-1)), std::nullopt},
      {clockTime(seconds(kMax), nanoseconds(kMax)), std::nullopt},
      {clockTime(seconds(-kMax - 1), nanoseconds(-kMax - 1)), std::nullopt},
      {clockTime(sys_days(2262y / 4 / 11)), SysTime{sys_days(2262y / 4 / 11)}},
      {clockTime(sys_days(2262y / 4 / 12)), std::nullopt},
      {clockTime(sys_days(1677y / 9 / 22)), SysTime{sys_days(1677y / 9 / 22)}},
      {clockTime(sys_days(1677y / 9 / 21)), std::nullopt},
      {clockTime(sys_days(9999y / 12 / 31)), std::nullopt},
      {clockTime(sys_days(days(kMax))), std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;

  for (const char* text : {"9999-12-31 00:00:00", "2300-01-01T00:00:00Z", "1600-01-01 00:00:00"}) {
    auto t = parseSQLTime(text);
    ASSERT_FALSE(t) << text;
    EXPECT_EQ(t.error().message(),
              fmt::format("parsing time \"{}\": beyond the clock's range", text));
  }
  EXPECT_FALSE(parseRFC3339("2300-01-01T00:00:00Z"));
  EXPECT_FALSE(parseRFC3339("2262-04-11T23:59:59-01:00"));
  EXPECT_FALSE(parseSQLTime("2262-04-11 23:47:16"));
  EXPECT_EQ(parseSQLTime("2262-04-11 23:47:15").value_or(SysTime{}), SysTime{seconds(9223372035)});
}

TEST(ErrorText, LongTextsKeepHeadAndTail) {
  EXPECT_EQ(elideMiddle("short", 8), "short");
  EXPECT_EQ(elideMiddle("0123456789", 9), "012\u2026789");
  EXPECT_EQ(elideMiddle("0123456789", 8), "012\u202689");

  std::string path = "folder tree deeper than 256 levels: ";
  for (int i = 0; i < 3000; ++i)
    path += "a/";
  path += "last.txt";
  auto capped = elideMiddle(path);
  EXPECT_EQ(capped.size(), kMaxErrorText);
  EXPECT_TRUE(capped.starts_with("folder tree deeper than 256 levels: a/a/"));
  EXPECT_TRUE(capped.ends_with("a/a/last.txt"));
  EXPECT_NE(capped.find("\u2026"), std::string::npos);

  // Two-, three- and four-byte characters are never cut in the middle.
  for (std::string_view ch : {"\u00e9", "\u20ac", "\U0001F600"}) {
    std::string text;
    while (text.size() < 3 * kMaxErrorText)
      text += ch;
    for (std::size_t max : {kMaxErrorText, kMaxErrorText - 1, std::size_t{100}, std::size_t{7}}) {
      auto out = elideMiddle(text, max);
      EXPECT_LE(out.size(), max) << ch.size() << " " << max;
      EXPECT_GE(out.size() + 2 * ch.size(), max) << ch.size() << " " << max;
      EXPECT_TRUE(validUtf8(out)) << ch.size() << " " << max;
    }
  }
}

}  // namespace
}  // namespace varnel::base
