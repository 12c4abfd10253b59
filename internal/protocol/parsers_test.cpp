// The pure parts of the libcurl handlers: address forms, listing parsers, path joins.

#include <time.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/timefmt.hpp"
#include "internal/protocol/curl/curl_util.hpp"
#include "internal/protocol/ftp.hpp"
#include "internal/protocol/s3.hpp"
#include "internal/protocol/webdav.hpp"

namespace varnel::protocol {
namespace {

base::SysTime sqlTime(const char* sql) {
  return base::parseSQLTime(sql).value();
}

TEST(FtpMode, DomainSelectsTlsAndDefaultPort) {
  struct Case {
    std::string domain;
    int port;
    std::string mode;
    int wantPort;
  };
  for (const auto& c : std::vector<Case>{{" Implicit ", 0, "implicit", 990},
                                         {"EXPLICIT", 0, "explicit", 21},
                                         {"ssl", 0, "plain", 21},
                                         {"", 0, "plain", 21},
                                         {"implicit", 2121, "implicit", 2121}}) {
    Endpoint ep;
    ep.Domain = c.domain;
    ep.Port = c.port;
    EXPECT_EQ(ftp::tlsMode(c.domain), c.mode) << c.domain;
    EXPECT_EQ(ftp::port(ep), c.wantPort) << c.domain;
  }
}

TEST(FtpList, ParsesUnixAndWindowsLines) {
  using K = ftp::Entry::Kind;
  const auto now = sqlTime("2026-12-16 10:00:00");
  struct Case {
    std::string line;
    std::string name;
    K kind;
    std::int64_t size;
    std::string mtime;
    std::chrono::nanoseconds unit = std::chrono::minutes(1);
  };
  const std::vector<Case> cases{
      {"-rw-r--r--    1 1003     1003           23 Dec 16 09:25 f.txt", "f.txt", K::File, 23,
       "2026-12-16 09:25:00"},
      {"drwxr-xr-x    2 ftp      ftp          4096 Jan 02  2024 sub dir", "sub dir", K::Dir, 4096,
       "2024-01-02 00:00:00", std::chrono::days(1)},
      // A time in the future by more than a day belongs to last year.
      {"-rw-r--r--    1 u        g               5 Dec 31 23:59 late", "late", K::File, 5,
       "2025-12-31 23:59:00"},
      {"lrwxrwxrwx    1 0        0               7 Mar  5 12:00 link -> a/b.txt", "link", K::Link,
       7, "2026-03-05 12:00:00"},
      // No group column.
      {"-rw-------   1 owner   1234 Jun 30 08:15 nogroup.bin", "nogroup.bin", K::File, 1234,
       "2026-06-30 08:15:00"},
      {"-rw-r--r--    1 u        g               9 Feb 28 01:02  two  blanks", " two  blanks",
       K::File, 9, "2026-02-28 01:02:00"},
      {"12-16-26  09:25AM       <DIR>          Windows Dir", "Windows Dir", K::Dir, 0,
       "2026-12-16 09:25:00"},
      {"01-05-2025  11:40PM                 1048576 big file.iso", "big file.iso", K::File, 1048576,
       "2025-01-05 23:40:00"},
      {"07-04-99  12:05AM                    12 old.txt", "old.txt", K::File, 12,
       "1999-07-04 00:05:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto e = ftp::parseListLine(c.line + "\r", now);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->name, c.name);
    EXPECT_EQ(e->kind, c.kind);
    EXPECT_EQ(e->size, c.size);
    EXPECT_EQ(base::formatSQLTime(e->modTime), c.mtime);
    EXPECT_EQ(e->modTimeUnit, c.unit);
  }
  for (const char* junk : {"total 12", "", "-rw-r--r-- 1 u g 23 Foo 16 09:25 f", "garbage line"})
    EXPECT_FALSE(ftp::parseListLine(junk, now).has_value()) << junk;
}

TEST(FtpList, ParsesMlsdFacts) {
  auto f = ftp::parseMlsdLine("type=file;size=23;modify=20261216092501.123;perm=r; a b.txt\r");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->name, "a b.txt");
  EXPECT_EQ(f->kind, ftp::Entry::Kind::File);
  EXPECT_EQ(f->size, 23);
  EXPECT_EQ(base::formatSQLTime(f->modTime), "2026-12-16 09:25:01");
  EXPECT_EQ(f->modTimeUnit, ftp::kTimevalUnit);

  auto d = ftp::parseMlsdLine("Type=dir;Modify=20240102030405; sub");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->kind, ftp::Entry::Kind::Dir);
  auto l = ftp::parseMlsdLine("type=OS.unix=slink:/x;size=3; ln");
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->kind, ftp::Entry::Kind::Link);

  for (const char* skipped :
       {"type=cdir;modify=20240102030405; .", "type=pdir; ..", "size=3; x", "nofacts"})
    EXPECT_FALSE(ftp::parseMlsdLine(skipped).has_value()) << skipped;
}

// A date outside the clock's range keeps the entry with an unknown time; a size that is no
// size (negative, or too long for 64 bits) reads as -1, which the listing skips as "invalid
// size"; the largest 64-bit size is a size.
TEST(FtpList, OutOfRangeDatesAndSizesKeepTheEntry) {
  const auto now = base::SysTime{std::chrono::seconds(1797413100)};
  struct Case {
    std::optional<ftp::Entry> entry;
    std::int64_t size;
  };
  constexpr auto kLargest = std::numeric_limits<std::int64_t>::max();
  const Case cases[] = {
      {ftp::parseMlsdLine("type=file;size=1;modify=10130608046250; old"), 1},
      {ftp::parseMlsdLine("type=file;size=99999999999999999999999;modify=99991216092500; f"), -1},
      {ftp::parseMlsdLine("type=file;size=-5;modify=99991216092500; neg"), -1},
      {ftp::parseMlsdLine("type=file;size=9223372036854775807;modify=99991216092500; max"),
       kLargest},
      {ftp::parseListLine("-rw-r--r-- 1 u g -5 Dec 16 9999 neg", now), -1},
      {ftp::parseListLine("-rw-r--r-- 1 u g 18446744073709551616 Dec 16 9999 huge", now), -1},
      {ftp::parseListLine("-rw-r--r-- 1 u g 9223372036854775807 Dec 16 9999 max", now), kLargest},
      {ftp::parseListLine("12-16-99999999999999999999  09:25AM  -3 winneg", now), -1},
      {ftp::parseListLine("12-16-99999999999999999999  09:25AM  99999999999999999999 winhuge", now),
       -1},
      {ftp::parseListLine("-rw-r--r-- 1 u g 7 Dec 16 9999 far", now), 7},
      {ftp::parseListLine("12-16-99999999999999999999  09:25AM  5 win", now), 5},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.entry.has_value());
    EXPECT_EQ(c.entry->size, c.size) << c.entry->name;
    EXPECT_EQ(c.entry->modTime, base::SysTime{}) << c.entry->name;
  }
  // A Windows time that is not digits is no listing line.
  EXPECT_FALSE(ftp::parseListLine("12-16-26  09:\xff"
                                  "25PM  23 a",
                                  now)
                   .has_value());
  EXPECT_FALSE(ftp::parseListLine("12-16-26  \xff\xff:25PM  23 a", now).has_value());
}

// Lines that name no entry by design leave a listing trusted; any other line that parses to no
// entry (as a line a name with a line break made up may not) does not.
TEST(FtpList, TellsLinesThatNameNoEntryFromLinesThatDoNotParse) {
  struct Case {
    std::string line;
    bool mlsd;
    bool noEntry;
  };
  const Case cases[] = {
      {"", false, true},
      {"\r", true, true},
      {"total 12", false, true},
      {"type=cdir;modify=20240102030405; .", true, true},
      {"Modify=20240102030405;Type=PDir; ..", true, true},
      {"total twelve", false, false},
      {"garbage line", false, false},
      {"17 10:00 report.pdf", false, false},
      {"type=cdirx; odd", true, false},
      {"size=3; x", true, false},
      {"type=file;size=5;modify=20261217100000; report.pdf", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ftp::namesNoEntry(c.line, c.mlsd), c.noEntry) << c.line;
}

TEST(FtpPwd, TakesTheQuotedFolder) {
  EXPECT_EQ(ftp::parsePwdReply("257 \"/data/in\" is the current directory"), "/data/in");
  EXPECT_EQ(ftp::parsePwdReply("257 \"/say \"\"hi\"\"\" is current"), "/say \"hi\"");
  EXPECT_EQ(ftp::parsePwdReply("257 \"/\""), "/");
  EXPECT_EQ(ftp::parsePwdReply("550 \"/x\" not allowed"), std::nullopt);
  EXPECT_EQ(ftp::parsePwdReply("257 no quotes"), std::nullopt);
  EXPECT_EQ(ftp::parsePwdReply("257 \"/unterminated"), std::nullopt);
}

// A listing date the clock cannot hold (after 2262-04-11) is unknown, never a wrapped one.
TEST(ListingDates, DatesBeyondTheClockAreUnknown) {
  auto dav = [](const std::string& date) {
    auto m = webdav::parseMultistatus(
        "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/dav/f</D:href><D:propstat><D:prop>"
        "<D:getlastmodified>" +
            date +
            "</D:getlastmodified></D:prop><D:status>HTTP/1.1 200 OK</D:status>"
            "</D:propstat></D:response></D:multistatus>",
        "/dav/");
    return m && m->size() == 1 ? m->front().modTime : base::SysTime{std::chrono::seconds(-1)};
  };
  auto s3 = [](const std::string& date) {
    auto page = s3::parseListing("<ListBucketResult><Contents><Key>k</Key><LastModified>" + date +
                                 "</LastModified><Size>1</Size></Contents></ListBucketResult>");
    return page && page->objects.size() == 1 ? page->objects.front().ModTime
                                             : base::SysTime{std::chrono::seconds(-1)};
  };
  auto mdtm = [](const std::string& value) {
    return ftp::parseTimeval(value).value_or(base::SysTime{std::chrono::seconds(-1)});
  };
  struct Case {
    base::SysTime got;
    std::string want;  // "" = unknown
  };
  const Case cases[] = {
      {dav("Wed, 16 Dec 2026 09:25:00 GMT"), "2026-12-16 09:25:00"},
      {dav("Sat, 01 Jan 2300 00:00:00 GMT"), ""},
      {dav("Fri, 31 Dec 9999 23:59:59 GMT"), ""},
      {s3("2026-12-16T09:25:00.000Z"), "2026-12-16 09:25:00"},
      {s3("2262-04-11T23:47:16.000Z"), ""},
      {s3("2300-01-01T00:00:00.000Z"), ""},
      {s3("9999-12-31T23:59:59Z"), ""},
      {mdtm("20261216092500"), "2026-12-16 09:25:00"},
      {mdtm("23000101000000"), ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].want.empty())
      EXPECT_EQ(cases[i].got, base::SysTime{}) << "case " << i;
    else
      EXPECT_EQ(base::formatSQLTime(cases[i].got), cases[i].want) << "case " << i;
  }
}

// An answer parsed as it arrives, however its pieces fall, gives what the whole answer gives:
// each response's first 200 properties, names without their prefixes. A document type (which
// could declare entities that expand without end) or a broken document is refused.
TEST(WebDAVMultistatus, PiecesParseAsTheWholeAndDocumentTypesAreRefused) {
  const std::string answer =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<D:multistatus xmlns:D=\"DAV:\"><D:response xmlns:lp1=\"DAV:\">"
      "<D:href>/dav/run-1/</D:href><D:propstat><D:prop><lp1:resourcetype><D:collection/>"
      "</lp1:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
      "</D:response><D:response><D:href>/dav/run-1/a%20b.txt</D:href>"
      "<D:propstat><D:prop><D:getcontentlength>99</D:getcontentlength></D:prop>"
      "<D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>"
      "<D:propstat><D:prop><lp1:resourcetype xmlns:lp1=\"DAV:\"/>"
      "<lp1:getcontentlength xmlns:lp1=\"DAV:\">23</lp1:getcontentlength>"
      "<D:getlastmodified>Wed, 16 Dec 2026 09:25:00 GMT</D:getlastmodified>"
      "<D:displayname>x<D:getcontentlength>7</D:getcontentlength></D:displayname></D:prop>"
      "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
      "<D:response><D:href>/dav/run-1/gone</D:href><D:propstat><D:prop/>"
      "<D:status>HTTP/1.1 404 Not Found</D:status></D:propstat></D:response>"
      "</D:multistatus>";
  auto shape = [](const std::vector<webdav::Member>& members) {
    std::vector<std::string> out;
    for (const auto& m : members)
      out.push_back(
          fmt::format("{}|{}|{}|{}|{}", m.path, m.name, m.isDir, m.size,
                      m.modTime == base::SysTime{} ? "" : base::formatSQLTime(m.modTime)));
    return out;
  };
  auto whole = webdav::parseMultistatus(answer, "/dav/run-1/");
  ASSERT_TRUE(whole) << whole.error().message();
  // A response without usable properties ("gone") is no member.
  const std::vector<std::string> want{"/dav/run-1|run-1|true|0|",
                                      "/dav/run-1/a b.txt|a b.txt|false|23|2026-12-16 09:25:00"};
  EXPECT_EQ(shape(*whole), want);
  for (std::size_t piece : {1, 7, 64}) {
    SCOPED_TRACE(piece);
    webdav::MultistatusParser parser("/dav/run-1/");
    for (std::size_t at = 0; at < answer.size(); at += piece)
      ASSERT_TRUE(parser.feed(std::string_view(answer).substr(at, piece)));
    auto members = parser.finish();
    ASSERT_TRUE(members) << members.error().message();
    EXPECT_EQ(shape(*members), want);
  }

  const std::string malformed = "PROPFIND /dav/: malformed multistatus answer";
  for (const char* bad :
       {"<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;\">]>"
        "<m><response><href>&b;</href></response></m>",
        "<D:multistatus xmlns:D=\"DAV:\"><D:response>", "", "not xml"}) {
    SCOPED_TRACE(bad);
    auto got = webdav::parseMultistatus(bad, "/dav/");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), malformed);
  }
}

// Bare responses (no usable properties) are dropped as they are read, but for the first, which
// answers for the path asked about: an answer made of them holds no member per response.
TEST(WebDAVMultistatus, BareResponsesAreNoMembersButTheFirstIsKept) {
  std::string answer = "<D:multistatus xmlns:D=\"DAV:\">";
  for (int i = 0; i < 1000; ++i)
    answer += "<D:response><D:href>/dav/b" + std::to_string(i) + "</D:href></D:response>";
  answer += "</D:multistatus>";
  auto members = webdav::parseMultistatus(answer, "/dav/");
  ASSERT_TRUE(members) << members.error().message();
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ(members->front().path, "/dav/b0");
  EXPECT_EQ(members->front().name, "");
}

double threadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A comment (or a tag) that is never closed is scanned again from its start by each new piece
// of the answer: fed as it arrives, 64 MiB of it took minutes of a core, growing with the
// square of its length. Held back until the piece doubles what is pending, it costs a few scans
// of its length, and the answer is refused as malformed at its end.
TEST(WebDAVMultistatus, AnEndlessCommentCostsTimeInProportionToItsLength) {
  constexpr std::size_t kTotal = 64 << 20, kPiece = 64 << 10;
  for (std::string_view opening : {"<!--", "<D:response x=\""}) {
    SCOPED_TRACE(opening);
    webdav::MultistatusParser parser("/dav/");
    ASSERT_TRUE(parser.feed("<D:multistatus xmlns:D=\"DAV:\">"));
    ASSERT_TRUE(parser.feed(opening));
    const std::string piece(kPiece, 'c');
    double start = threadCpuSeconds();
    for (std::size_t fed = 0; fed < kTotal; fed += kPiece)
      ASSERT_TRUE(parser.feed(piece));
    auto members = parser.finish();
    double spent = threadCpuSeconds() - start;
    ASSERT_FALSE(members);
    EXPECT_EQ(members.error().message(), "PROPFIND /dav/: malformed multistatus answer");
    // Linear work is well under a second; the square of it took over a minute.
    EXPECT_LT(spent, 15.0) << "seconds of CPU";
  }
}

TEST(CurlUtil, JoinBelowStaysInsideTheBase) {
  EXPECT_EQ(curl::joinBelow("/pub", "a/b.txt").value(), "/pub/a/b.txt");
  EXPECT_EQ(curl::joinBelow("/pub", "").value(), "/pub");
  EXPECT_EQ(curl::joinBelow("", "a//./b/../c").value(), "/a/c");
  EXPECT_EQ(curl::joinBelow("/pub", "/abs").value(), "/pub/abs");
  for (const char* bad : {"..", "../x", "a/../../x"}) {
    auto r = curl::joinBelow("/pub", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "path escapes base directory");
  }
}

TEST(CurlUtil, PercentEncodingFollowsRfc3986) {
  EXPECT_EQ(curl::percentEncode("a b/c~d_e-f.g%+&?#", true), "a%20b/c~d_e-f.g%25%2B%26%3F%23");
  EXPECT_EQ(curl::percentEncode("x/y", false), "x%2Fy");
  EXPECT_EQ(curl::percentDecode("a%20b%2fc%zz%"), "a b/c%zz%");
}

TEST(WebDAVAddress, SchemePortAndBase) {
  struct Case {
    int port;
    std::string path, want;
  };
  for (const auto& c : std::vector<Case>{{80, "/dav/files/u/", "http://h:80/dav/files/u"},
                                         {0, "dav/", "https://h:443/dav"},
                                         {8080, "", "https://h:8080/"},
                                         {443, " / ", "https://h:443/"}}) {
    Endpoint ep;
    ep.Host = "h";
    ep.Port = c.port;
    ep.Path = c.path;
    EXPECT_EQ(webdav::baseAddress(ep), c.want) << c.path;
  }
}

}  // namespace
}  // namespace varnel::protocol
