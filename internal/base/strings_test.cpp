#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/base/strings.hpp"

namespace varnel::base {
namespace {

TEST(Quote, GoEscapes) {
  EXPECT_EQ(quote("plain"), "\"plain\"");
  EXPECT_EQ(quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quote("tab\there\nnl"), "\"tab\\there\\nnl\"");
  EXPECT_EQ(quote(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
  EXPECT_EQ(quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(quote("bad\xff"), "\"bad\\xff\"");
}

// Peer replies and stored names reach a terminal as text: escapes, bells, C1 controls and
// bytes that are no UTF-8 become U+FFFD; tab, line feed and printable characters stay.
TEST(TerminalText, ControlsAndInvalidBytesBecomeReplacementCharacters) {
  const std::string r = "\uFFFD";
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"530 Login incorrect.", "530 Login incorrect."},
      {"530 \x1b]0;pwned\x07 \x1b[2J\x1b[31mred",
       "530 " + r + "]0;pwned" + r + " " + r + "[2J" + r + "[31mred"},
      {"a\tb\nc\rd", "a\tb\nc" + r + "d"},
      {std::string("nul\0del\x7f", 8), "nul" + r + "del" + r},
      {"c1 \xc2\x9b"
       "31m \xc2\x85 nbsp\xc2\xa0",
       "c1 " + r + "31m " + r + " nbsp\xc2\xa0"},
      {"bad \xff\xfe and cut \xe2\x82", "bad " + r + r + " and cut " + r + r},
      {"caf\xc3\xa9 \u20ac \U0001F600", "caf\xc3\xa9 \u20ac \U0001F600"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminalText(c.in), c.want) << quote(c.in);
    EXPECT_TRUE(validUtf8(terminalText(c.in))) << quote(c.in);
  }
}

TEST(LineBreakOrNul, FindsWhatEndsOrCutsAPeersLine) {
  for (std::string_view bad : {std::string_view("a\rb"), std::string_view("a\nb"),
                               std::string_view("a\0b", 3), std::string_view("\0", 1)})
    EXPECT_TRUE(hasLineBreakOrNul(bad)) << quote(bad);
  for (std::string_view good : {"", "pass word", "tab\there", "\xc3\xa9"})
    EXPECT_FALSE(hasLineBreakOrNul(good)) << quote(good);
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
