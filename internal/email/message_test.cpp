/*
 * Checks the header block byte for byte, the DATA encoding, the refusal of line breaks and the
 * splitting of recipient lists. Dates are written in local time, so the header test sets the time
 * zone for each case and restores it afterwards. The zone belongs to the whole process, so no
 * other thread should use local time or the environment meanwhile. The DotWriter tests use lambdas
 * as sinks, one collecting the output and one failing.
 */
#include "internal/email/message.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "internal/base/timefmt.hpp"
#include "internal/email/send.hpp"

namespace varnel::email {
namespace {

// Sets the process's time zone for one test (POSIX rules: no zone files needed).
class ZoneScope {
 public:
  // The old value is copied first, because setenv may invalidate the pointer that getenv returned.
  // tzset is called since localtime_r need not read TZ again by itself.
  explicit ZoneScope(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (old_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", old_.c_str(), 1);
    }
    ::tzset();
  }

 private:
  std::string old_;
};

// The result is dereferenced without a check, so the text must be a valid time.
base::SysTime at(const char* utc) {
  return *base::parseSQLTime(utc);
}

TEST(MessageHeader, ByteForByte) {
  struct Case {
    const char* tz;
    const char* utc;
    const char* fromName;
    std::vector<std::string> to;
    const char* subject;
    const char* want;
  };
  // POSIX zone strings count hours west of UTC, the reverse of the sign in a mail date. "XST-2" is
  // therefore +0200 and turns 09:32:12 into 11:32:12. "YST5:30" is -0530 and takes 03:04:05 on 5
  // January back to 21:34:05 on the 4th, so the weekday and the day must change too.
  const Case cases[] = {
      {"XST-2",
       "2026-12-16 09:32:12",
       "Varnel Ops",
       {"a@example.com", "b@example.org"},
       "Varnel Handler — Job success: Nightly <&>",
       "From: Varnel Ops <varnel@example.com>\r\n"
       "To: a@example.com, b@example.org\r\n"
       "Subject: Varnel Handler — Job success: Nightly <&>\r\n"
       "Date: Wed, 16 Dec 2026 11:32:12 +0200\r\n"
       "MIME-Version: 1.0\r\n"
       "Content-Type: text/html; charset=\"utf-8\"\r\n"
       "\r\n"},
      // Empty display name: the bare address. A negative half-hour zone and a one-digit day.
      {"YST5:30",
       "2027-01-05 03:04:05",
       "",
       {"ops@example.com"},
       "Hi",
       "From: varnel@example.com\r\n"
       "To: ops@example.com\r\n"
       "Subject: Hi\r\n"
       "Date: Mon, 04 Jan 2027 21:34:05 -0530\r\n"
       "MIME-Version: 1.0\r\n"
       "Content-Type: text/html; charset=\"utf-8\"\r\n"
       "\r\n"},
      {"UTC0",
       "2024-02-29 23:59:59",
       "",
       {"x@y"},
       "",
       "From: varnel@example.com\r\nTo: x@y\r\nSubject: \r\n"
       "Date: Thu, 29 Feb 2024 23:59:59 +0000\r\n"
       "MIME-Version: 1.0\r\nContent-Type: text/html; charset=\"utf-8\"\r\n\r\n"},
  };
  for (const auto& c : cases) {
    // Ends with each round of the loop, so the old zone is back before the next case sets its own.
    ZoneScope zone(c.tz);
    EXPECT_EQ(messageHeader("varnel@example.com", c.fromName, c.to, c.subject, at(c.utc)), c.want)
        << c.tz;
  }
}

TEST(DotWriter, StuffsDotsAndEndsLinesWithCrLf) {
  struct Case {
    std::vector<std::string> chunks;
    const char* want;
  };
  // In the third case each line starts with a dot and gains one: "..x" becomes "...x". The dot in
  // "x." is not at a line start and stays single.
  const Case cases[] = {
      {{"a\r\nb"}, "a\r\nb\r\n.\r\n"},
      {{"a\nb\n"}, "a\r\nb\r\n.\r\n"},
      {{".\n..x\n.y"}, "..\r\n...x\r\n..y\r\n.\r\n"},
      {{"x.\n"}, "x.\r\n.\r\n"},
      {{""}, ".\r\n"},
      // A line end split over two writes, and a dot right after it.
      {{"a\r", "\n.", "b"}, "a\r\n..b\r\n.\r\n"},
      // A bare CR stays and does not start a line; one at the end gets its LF.
      {{"a\r.b\r"}, "a\r.b\r\n.\r\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    // The sink may be called several times, so it appends; only the joined output is compared.
    DotWriter w([&](std::string_view s) -> base::Status {
      out += s;
      return {};
    });
    for (const auto& chunk : c.chunks)
      ASSERT_TRUE(w.write(chunk));
    ASSERT_TRUE(w.close());
    EXPECT_EQ(out, c.want) << c.chunks[0];
  }
}

// The short text stays below the flush limit, so write succeeds although the sink always fails.
// The error first appears when close flushes the buffer.
TEST(DotWriter, PassesTheSinksErrorOn) {
  DotWriter w([](std::string_view) -> base::Status { return base::fail("broken pipe"); });
  ASSERT_TRUE(w.write("short"));  // buffered
  auto st = w.close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "broken pipe");
}

TEST(CheckLine, RefusesCrAndLf) {
  EXPECT_TRUE(checkLine("Nightly — ä <x@y>"));
  // A lone CR and a lone LF are refused just like the pair, wherever they stand in the text.
  for (const char* bad : {"a\rb", "a\nb", "x\r\nBcc: evil@example.com", "\n"}) {
    auto st = checkLine(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(), "invalid header value");
  }
}

TEST(ParseRecipients, SplitsTrimsAndDropsEmptyPieces) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  // Order and duplicates are kept: "a@x,a@x" gives two entries. Pieces that are empty after
  // trimming spaces and tabs vanish, so a text of commas and spaces gives an empty list.
  const Case cases[] = {
      {"a@x, b@y ,c@z", {"a@x", "b@y", "c@z"}},
      {"  a@x\t,,b@y,", {"a@x", "b@y"}},
      {"a@x,a@x", {"a@x", "a@x"}},
      {" , ,, ", {}},
      {"", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParseRecipients(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace varnel::email
