/*
 * Checks the filter rules (element patterns, include and exclude lists, date cutoffs) and the two
 * scans built on them, using in-memory handlers for source and destination. The filter tests are
 * tables or direct calls. The scan tests fill a fake source and destination, run scanSource or
 * scanExtraDestFiles, and compare the copied paths, skip reasons and extra paths with fixed lists.
 * Later tests change one condition at a time: names that fold case, listings that come in parts,
 * and two listings that must overlap in time. Those in parts are judged against the whole-listing
 * result for the same data.
 */
#include "internal/transfer/scanner.hpp"

#include <gtest/gtest.h>

#include "internal/protocol/fake_handler.hpp"

namespace varnel::transfer {
namespace {

using protocol::testing::FakeHandler;
using protocol::testing::NewFakeHandler;
using protocol::testing::Op;

// Builds from midnight UTC of the day, so a bare date equals what the date filter parses and the
// hour and minute place a file within that day.
base::SysTime utc(int y, unsigned m, unsigned d, int hour = 0, int minute = 0) {
  using namespace std::chrono;
  return sys_days(year_month_day{year(y), month(m), day(d)}) + hours(hour) + minutes(minute);
}

TEST(MatchElement, PatternTable) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
  // Matching goes by character, not byte: "é" takes two bytes in UTF-8, yet one "?" matches it and
  // two do not. A backslash is an ordinary character and escapes nothing, so "a\*" needs a real
  // backslash in the name. A malformed class such as "[", "[]" or "[a-]" makes the pattern match
  // nothing, not even its own text.
  const Case cases[] = {
      {"*.jpg", "a.jpg", true},
      {"*.jpg", "A.JPG", false},
      {"*", "", true},
      {"*", "anything", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"?", "é", true},
      {"??", "é", false},
      {"a?c", "abc", true},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[^a-c]x", "dx", true},
      {"[^a-c]x", "ax", false},
      {"[xyz]", "y", true},
      {"[α-ω]", "β", true},
      {"a\\b", "a\\b", true},
      {"a\\*", "a\\zz", true},
      {"a\\*", "a*", false},
      {"[]", "]", false},
      {"[a-]", "a", false},
      {"[", "[", false},
      {"[-a]", "-", false},
      {"x[", "x", false},
      {"*[", "abc", false},
      {"node_modules", "node_modules", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(matchElement(c.pattern, c.name), c.want) << c.pattern << " ~ " << c.name;
}

TEST(MatchesPattern, NamesAndFolders) {
  // A pattern is tried against each component of the path, so a file pattern works at any depth
  // and a folder name covers all that lies below it.
  EXPECT_TRUE(matchesPattern("*.txt", "docs/a.txt"));
  EXPECT_TRUE(matchesPattern(".git", "src/.git/objects/ab"));
  EXPECT_FALSE(matchesPattern("docs/*.txt", "docs/a.txt"));  // a "/" never matches
  EXPECT_FALSE(matchesPattern("src", "source/a.c"));
}

TEST(ParseFilterConfig, ListsAndDates) {
  // A list holding nothing but blanks and commas counts as empty, and a filter with no usable part
  // is no filter at all, not one that rejects everything.
  EXPECT_FALSE(ParseFilterConfig("", " , ", "", ""));
  // Neither date is usable: the first lacks a two-digit month, the second has month 13.
  EXPECT_FALSE(ParseFilterConfig("", "", "2024-1-05", "2024-13-01"));

  // Parts fail one by one: 2024 is a leap year, so February 29 stands, while February 30 is
  // dropped without taking the patterns or the other date with it.
  auto f = ParseFilterConfig(" *.jpg , ,*.png,", "tmp", "2024-02-29", "2024-02-30");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->IncludePatterns, (std::vector<std::string>{"*.jpg", "*.png"}));
  EXPECT_EQ(f->ExcludePatterns, (std::vector<std::string>{"tmp"}));
  EXPECT_EQ(f->DateAfter, utc(2024, 2, 29));
  EXPECT_FALSE(f->DateBefore);
}

// A day the clock cannot hold never wraps into another day: it is refused, and a stored one
// reads as no date.
TEST(ParseFilterConfig, DatesBeyondTheClockAreRefused) {
  struct Case {
    const char* text;
    // True when parsing returns an error. Text that merely is not a date in the expected form is
    // no error: it parses to an empty day, as "9999-1-31" does.
    bool refused;
    std::optional<base::SysTime> day;
  };
  // The edges match a signed 64-bit count of nanoseconds from 1970. That range begins on
  // 1677-09-21 shortly after midnight, so the midnight itself is out and the 22nd is the first
  // usable day. It ends late on 2262-04-11, whose midnight still fits.
  const Case cases[] = {
      {"9999-12-31", true, std::nullopt},      {"2300-01-01", true, std::nullopt},
      {"2262-04-12", true, std::nullopt},      {"1677-09-21", true, std::nullopt},
      {"0001-01-01", true, std::nullopt},      {"2262-04-11", false, utc(2262, 4, 11)},
      {"1677-09-22", false, utc(1677, 9, 22)}, {"9999-1-31", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto day = parseFilterDate(c.text);
    EXPECT_EQ(!day, c.refused) << c.text;
    // Turns an error into an empty day, so refused text and text that is no date are both compared
    // with nullopt; the check before this one tells them apart.
    EXPECT_EQ(day.value_or(std::nullopt), c.day) << c.text;
    auto f = ParseFilterConfig("", "", c.text, c.text);
    EXPECT_EQ(f.has_value(), c.day.has_value()) << c.text;
  }
  EXPECT_EQ(std::string(kFirstFilterDate), "1677-09-22");
  EXPECT_TRUE(parseFilterDate(kFirstFilterDate).value_or(std::nullopt));
  EXPECT_TRUE(parseFilterDate(kLastFilterDate).value_or(std::nullopt));
  EXPECT_FALSE(parseFilterDate("2262-04-12"));

  // An unusable upper cutoff must let files through. Had it wrapped to an earlier year, this file
  // could have been dropped as too new.
  auto f = ParseFilterConfig("", "", "", "9999-12-31");
  EXPECT_FALSE(f);
  EXPECT_TRUE(shouldInclude("a.txt", utc(2024, 5, 1), f).Include);
}

TEST(ShouldInclude, FirstFailingTestDecides) {
  auto f = ParseFilterConfig("*.csv,*.txt,reports", "node_modules", "2024-03-01", "2024-03-10");
  struct Case {
    const char* path;
    base::SysTime mtime;
    const char* reason;  // "" = included
  };
  // Both cutoffs are midnights: a file from 2024-03-01 00:00 is kept, but one from noon on
  // 2024-03-10 is already past the upper cutoff. The readme passes the include list through *.txt
  // and is then stopped by its folder. A zero modification time passes both date tests, although
  // as a date it would lie before the lower cutoff.
  const Case cases[] = {
      {"doc.pdf", utc(2024, 3, 5), "does not match include filter (*.csv, *.txt, reports)"},
      {"reports/q1.pdf", utc(2024, 3, 5), ""},
      {"web/node_modules/x/readme.txt", utc(2024, 3, 5), "matches exclude filter: node_modules"},
      {"a.csv", utc(2024, 2, 29, 23, 59), "modified 2024-02-29, before cutoff 2024-03-01"},
      {"a.csv", utc(2024, 3, 1, 0, 0), ""},
      {"a.csv", utc(2024, 3, 10, 12), "modified 2024-03-10, after cutoff 2024-03-10"},
      {"a.csv", utc(2024, 3, 9, 23, 59), ""},
      {"a.csv", base::SysTime{}, ""},
  };
  for (const auto& c : cases) {
    auto v = shouldInclude(c.path, c.mtime, f);
    EXPECT_EQ(v.Include, std::string(c.reason).empty()) << c.path;
    EXPECT_EQ(v.Reason, c.reason) << c.path;
  }
  EXPECT_TRUE(shouldInclude("x", utc(2000, 1, 1), std::nullopt).Include);
}

TEST(FormatScanBytes, Units) {
  EXPECT_EQ(formatScanBytes(0), "0 B");
  EXPECT_EQ(formatScanBytes(1023), "1023 B");
  EXPECT_EQ(formatScanBytes(1024), "1.0 KB");
  EXPECT_EQ(formatScanBytes(1572864), "1.5 MB");
  // The unit is chosen from the exact count before rounding: one byte below 1 GB is still shown in
  // MB, and 1023.999999 rounds up to 1024.0.
  EXPECT_EQ(formatScanBytes(1073741823), "1024.0 MB");
  EXPECT_EQ(formatScanBytes(1073741824), "1.0 GB");
}

// Gives each test a fresh pair of fake handlers with the same starting files, which the test may
// then alter.
class ScanTest : public ::testing::Test {
 protected:
  // Each file stands for one case: equal sizes, different sizes (11 bytes against 3), equal sizes
  // of zero, a name for the filters to catch, and a file the source lacks. skip.tmp has the same
  // size on both sides, so its skip reason shows which test ran first.
  void SetUp() override {
    src_->putFile("same.bin", std::string(1572864, 'a'));
    src_->putFile("changed.txt", "new content");
    src_->putFile("empty.txt", "");
    src_->putFile("skip.tmp", "x");
    dst_->putFile("same.bin", std::string(1572864, 'b'));  // contents are never compared
    dst_->putFile("changed.txt", "old");
    dst_->putFile("empty.txt", "");
    dst_->putFile("skip.tmp", "x");
    dst_->putFile("extra.txt", "only here");
  }
  // Passes no sink, so skipped entries stay in the result where the tests can read them.
  base::Result<ScanResult> scan(std::string_view mode, const std::optional<FilterConfig>& f) {
    return scanSource(ctx_, *src_, *dst_, mode, f, ep_, ep_);
  }
  static std::vector<std::string> manifest(const ScanResult& r) {
    std::vector<std::string> out;
    for (const auto& e : r.Manifest)
      out.push_back(e.RelPath);
    return out;
  }
  // Keyed by path, so a path skipped twice would show once; tests that care about the number check
  // Skipped.size() as well.
  static std::map<std::string, std::string> skipped(const ScanResult& r) {
    std::map<std::string, std::string> out;
    for (const auto& s : r.Skipped)
      out[s.RelPath] = s.Reason;
    return out;
  }

  base::Context ctx_ = base::Context::background();
  std::shared_ptr<FakeHandler> src_ = NewFakeHandler("src");
  std::shared_ptr<FakeHandler> dst_ = NewFakeHandler("dst");
  protocol::Endpoint ep_;
};

TEST_F(ScanTest, CopySkipsSameSizeAfterTheFilters) {
  auto r = scan("copy", ParseFilterConfig("", "*.tmp", "", ""));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(manifest(*r), (std::vector<std::string>{"changed.txt"}));
  EXPECT_EQ(skipped(*r), (std::map<std::string, std::string>{
                             {"empty.txt", "Unchanged \u2014 same size (0 B) at destination"},
                             {"same.bin", "Unchanged \u2014 same size (1.5 MB) at destination"},
                             {"skip.tmp", "matches exclude filter: *.tmp"}}));
  EXPECT_EQ(r->Filtered, 1u);
  // The scan leaves the ID empty; row IDs are assigned later, when job rows are made.
  EXPECT_TRUE(r->Manifest[0].ID.empty());
  EXPECT_EQ(r->Manifest[0].Size, 11);
}

TEST_F(ScanTest, OverwriteModesIgnoreTheDestination) {
  for (auto mode : {"copy_overwrite", "move_overwrite"}) {
    auto r = scan(mode, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Manifest.size(), 4u) << mode;
  }
  // These modes compare no sizes, so the destination is not listed at all. The exception is
  // move_overwrite where names fold case, which this destination does not do.
  EXPECT_EQ(dst_->count(Op::ListFiles), 0);
}

TEST_F(ScanTest, FailedDestListingCopiesEverything) {
  // With no destination listing, nothing can be found unchanged, so same.bin and empty.txt are
  // copied too. The error is kept in the result instead of failing the scan.
  dst_->failOn(Op::ListFiles, "", base::Error("dial tcp: connection refused"));
  auto r = scan("copy", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Manifest.size(), 4u);
  ASSERT_TRUE(r->DestListingError);

  // A source that cannot be listed does fail the scan. It returns before the destination's result
  // is taken, so the source's error is the one reported.
  src_->failOn(Op::ListFiles, "", base::Error("open /src: permission denied"));
  auto failed = scan("copy", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "open /src: permission denied");
}

TEST_F(ScanTest, UnsafeListedPathsAreNeverCopied) {
  protocol::Listing hostile;
  // The refused paths climb out of the base, are absolute, have an empty component, start like a
  // drive, or hold line breaks. In a line-based protocol such as FTP, a line break would end one
  // command and start another.
  for (auto p : {"../escape.txt", "/etc/passwd", "a//b", "ok/file.txt", "C:evil",
                 "w\r\nDELE victim.txt/x.txt", "line\nbreak.txt"})
    hostile.files.push_back(protocol::FileInfo{p, 1, {}, false});
  src_->setListing(hostile);
  auto r = scan("copy", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(manifest(*r), (std::vector<std::string>{"ok/file.txt"}));
  for (const auto& s : r->Skipped)
    EXPECT_EQ(s.Reason, kUnsafePathReason) << s.RelPath;
  // The count matters because the loop above would also pass on an empty list: seven paths are
  // listed and one is accepted.
  EXPECT_EQ(r->Skipped.size(), 6u);
}

TEST_F(ScanTest, EntriesTheListingSkipsAreRecordedAndKeptAtTheDestination) {
  auto listing = src_->ListFiles(ctx_, ep_);
  // The destination holds extra.txt too, so the same entry tests both scans: it must be reported
  // as skipped here and must not be taken for an extra file there.
  listing->skipped.push_back({"extra.txt", 9, "link target is not a regular file"});
  src_->setListing(*listing);
  auto r = scan("sync_mirror", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(skipped(*r)["extra.txt"], "link target is not a regular file");
  EXPECT_EQ(r->Manifest.size(), 1u);  // changed.txt; the rest are unchanged
  auto extra = scanExtraDestFiles(ctx_, *src_, *dst_, ep_, ep_);
  ASSERT_TRUE(extra);
  EXPECT_TRUE(extra->Paths.empty());
}

TEST_F(ScanTest, ExtraDestFilesIgnoreFiltersAndIncompleteSources) {
  dst_->putFile("../outside.txt", "x");  // a hostile destination listing is never deleted from
  auto extra = scanExtraDestFiles(ctx_, *src_, *dst_, ep_, ep_);
  ASSERT_TRUE(extra);
  EXPECT_TRUE(extra->SourceComplete);
  // skip.tmp is filtered out of copies yet present at the source: it stays.
  EXPECT_EQ(extra->Paths, (std::vector<std::string>{"extra.txt"}));

  auto listing = src_->ListFiles(ctx_, ep_);
  listing->complete = false;
  src_->setListing(*listing);
  auto partial = scanExtraDestFiles(ctx_, *src_, *dst_, ep_, ep_);
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->SourceComplete);
  // extra.txt was reported a moment ago; the incomplete source alone now empties the list.
  EXPECT_TRUE(partial->Paths.empty());
}

// Where the destination folds case (SMB), paths that differ only in case are one file: the first
// of them in name order that the filters let through is compared and copied, whatever the
// listing order, and the others are skipped naming it. Other destinations keep them apart.
TEST(ScanFoldedNames, FirstInNameOrderClaimsTheName) {
  // In byte order capitals come before small letters, so REPORT.txt precedes Report.TXT and
  // report.txt, and "Ä" (c3 84) precedes "ä" (c3 a4). The claimant is often not listed first, so
  // taking the first one seen would give other results.
  const std::vector<std::pair<std::string, std::int64_t>> listed{
      {"report.txt", 3},   {"Report.TXT", 4},   {"REPORT.txt", 5}, {"a/B.txt", 1}, {"A/b.txt", 1},
      {"\xc3\xa4.txt", 1}, {"\xc3\x84.txt", 1}, {"X.log", 1},      {"x.log", 1},   {"solo.txt", 1}};
  protocol::Listing listing;
  for (const auto& [path, size] : listed)
    listing.files.push_back(protocol::FileInfo{path, size, {}, false});
  auto src = NewFakeHandler("src");
  src->setListing(listing);
  auto dst = NewFakeHandler("smb");
  dst->putFile("report.TXT", "12345");  // REPORT.txt's size, listed in another case
  dst->putFile("gone.txt", "x");
  // Filters run before names are claimed: X.log sorts ahead of x.log but is excluded, which leaves
  // the name to x.log.
  auto filters = ParseFilterConfig("", "X.log", "", "");
  auto ctx = base::Context::background();
  protocol::Endpoint ep;
  auto names = [](const ScanResult& r) {
    std::vector<std::string> copied;
    for (const auto& e : r.Manifest)
      copied.push_back(e.RelPath);
    std::map<std::string, std::string> skipped;
    for (const auto& e : r.Skipped)
      skipped[e.RelPath] = e.Reason;
    return std::pair(copied, skipped);
  };

  dst->setNamesFoldCase(true);
  auto folded = scanSource(ctx, *src, *dst, "copy", filters, ep, ep);
  ASSERT_TRUE(folded) << folded.error().message();
  auto [copied, skipped] = names(*folded);
  EXPECT_EQ(copied, (std::vector<std::string>{"A/b.txt", "\xc3\x84.txt", "x.log", "solo.txt"}));
  const std::string dup = "name differs only in case from ";
  EXPECT_EQ(skipped, (std::map<std::string, std::string>{
                         {"REPORT.txt", "Unchanged \u2014 same size (5 B) at destination"},
                         {"Report.TXT", dup + "REPORT.txt"},
                         {"X.log", "matches exclude filter: X.log"},
                         {"a/B.txt", dup + "A/b.txt"},
                         {"report.txt", dup + "REPORT.txt"},
                         {"\xc3\xa4.txt", dup + "\xc3\x84.txt"}}));
  // Overwriting drops the size comparison, so REPORT.txt is now copied, yet the other spellings
  // are still skipped: they would write to the same destination file.
  auto overwrite = scanSource(ctx, *src, *dst, "copy_overwrite", filters, ep, ep);
  ASSERT_TRUE(overwrite);
  EXPECT_EQ(
      names(*overwrite).first,
      (std::vector<std::string>{"REPORT.txt", "A/b.txt", "\xc3\x84.txt", "x.log", "solo.txt"}));
  auto extra = scanExtraDestFiles(ctx, *src, *dst, ep, ep);
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->Paths, (std::vector<std::string>{"gone.txt"}));

  dst->setNamesFoldCase(false);
  auto exact = scanSource(ctx, *src, *dst, "copy", filters, ep, ep);
  ASSERT_TRUE(exact);
  // Only X.log is left out, by the filter. The destination's report.TXT equals no source path byte
  // for byte, so it no longer holds back a copy and becomes an extra file below.
  EXPECT_EQ(exact->Manifest.size(), listed.size() - 1);
  extra = scanExtraDestFiles(ctx, *src, *dst, ep, ep);
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->Paths, (std::vector<std::string>{"gone.txt", "report.TXT"}));
}

// A handler that hands its listing over one entry at a time, last first: the comparison must
// decide each file as the whole listings would, whatever reaches it first.
struct PartedFake : FakeHandler, protocol::PartLister {
  explicit PartedFake(std::string name) : FakeHandler(std::move(name)) {}
  base::Result<protocol::Listing> ListFilesInParts(const base::Context& ctx,
                                                   const protocol::Endpoint& ep,
                                                   const protocol::ListingSink& sink) override {
    auto whole = ListFiles(ctx, ep);
    if (!whole) return whole;
    for (auto it = whole->files.rbegin(); it != whole->files.rend(); ++it)
      sink(protocol::Listing{{std::move(*it)}, true, {}});
    for (auto& s : whole->skipped)
      sink(protocol::Listing{{}, true, {std::move(s)}});
    // The entries have already gone to the sink, so this last listing carries just the complete
    // flag. The scan adds it to the comparison as well, and entries repeated here would be counted
    // twice.
    return protocol::Listing{{}, whole->complete, {}};
  }
};

TEST(ScanInParts, DecidesAsTheWholeListingsDo) {
  const std::vector<std::pair<std::string, std::int64_t>> listed{
      {"a.txt", 3},       {"a/b.txt", 1},    {"a/c.txt", 2},  {"A/B.txt", 1},   {"b.tmp", 1},
      {"new/one.txt", 4}, {"../out.txt", 1}, {"same.bin", 5}, {"z/Same.BIN", 5}};
  protocol::Listing listing;
  for (const auto& [path, size] : listed)
    listing.files.push_back(protocol::FileInfo{path, size, {}, false});
  listing.skipped.push_back(protocol::SkippedFile{"fifo", 0, "not a regular file"});
  auto filters = ParseFilterConfig("", "*.tmp", "", "");
  auto ctx = base::Context::background();
  protocol::Endpoint ep;
  for (bool foldCase : {false, true})
    for (std::string mode : {"copy", "copy_overwrite", "move", "move_overwrite"}) {
      SCOPED_TRACE(mode + (foldCase ? " folding case" : ""));
      PartedFake src("src"), dst("dst");
      src.setListing(listing);
      dst.setNamesFoldCase(foldCase);
      // a.txt and same.bin match in size; a/c.txt does not (7 bytes against 2). z/same.bin differs
      // from the source's z/Same.BIN in case and size: with folding, a copy goes ahead, while a
      // move is skipped because another name already holds that file.
      for (const auto& [path, content] :
           std::vector<std::pair<std::string, std::string>>{{"a.txt", "abc"},
                                                            {"a/c.txt", "changed"},
                                                            {"same.bin", "12345"},
                                                            {"z/same.bin", "x"}})
        dst.putFile(path, content);

      // Without a sink the same handlers are asked for whole listings, which gives the result the
      // run in parts must reproduce.
      auto whole = scanSource(ctx, src, dst, mode, filters, ep, ep);
      ASSERT_TRUE(whole) << whole.error().message();
      std::vector<SkippedEntry> handed;
      // Batches may come from the destination's listing task or from the calling thread, but the
      // comparison hands them over under its own lock, so this vector needs none.
      const SkippedSink sink = [&](std::vector<SkippedEntry>&& batch) {
        std::move(batch.begin(), batch.end(), std::back_inserter(handed));
      };
      auto parted = scanSource(ctx, src, dst, mode, filters, ep, ep, &sink);
      ASSERT_TRUE(parted) << parted.error().message();

      EXPECT_TRUE(parted->Skipped.empty());
      std::vector<std::string> wholeCopied, partedCopied;
      for (const auto& e : whole->Manifest)
        wholeCopied.push_back(e.RelPath);
      for (const auto& e : parted->Manifest)
        partedCopied.push_back(e.RelPath);
      // This mode copies all but the filtered and the unsafe path, so it shows the full order.
      // "a/b.txt" comes before "a.txt" because "/" sorts ahead of every other byte, though "." is
      // the smaller byte in ASCII.
      if (mode == "copy_overwrite" && !foldCase) {  // in the order of a walk with names sorted
        EXPECT_EQ(partedCopied,
                  (std::vector<std::string>{"A/B.txt", "a/b.txt", "a/c.txt", "a.txt", "new/one.txt",
                                            "same.bin", "z/Same.BIN"}));
      }
      // The whole run keeps the listing's order and the run in parts does not, so both are sorted
      // before comparing.
      std::sort(wholeCopied.begin(), wholeCopied.end());
      std::sort(partedCopied.begin(), partedCopied.end());
      EXPECT_EQ(partedCopied, wholeCopied);
      std::map<std::string, std::string> wholeSkipped, partedSkipped;
      for (const auto& e : whole->Skipped)
        wholeSkipped[e.RelPath] = e.Reason;
      for (const auto& e : handed)
        partedSkipped[e.RelPath] = e.Reason;
      EXPECT_EQ(partedSkipped, wholeSkipped);
      // Catches an entry handed over twice, which the maps would merge.
      EXPECT_EQ(handed.size(), whole->Skipped.size());
      EXPECT_EQ(parted->SourceFiles, whole->SourceFiles);
      EXPECT_EQ(parted->DestFiles, whole->DestFiles);
      EXPECT_EQ(parted->Filtered, whole->Filtered);
    }
}

// A source whose listing answers only once the destination's has begun: the two are read side
// by side, each waiting on its own peer.
TEST_F(ScanTest, DestinationIsListedWhileTheSourceIs) {
  struct WaitingSource : FakeHandler {
    WaitingSource() : FakeHandler("src") {}
    protocol::testing::Latch destAsked;
    base::Result<protocol::Listing> ListFiles(const base::Context& ctx,
                                              const protocol::Endpoint& ep) override {
      // If the listings ran one after the other, this wait would last until the context's time ran
      // out, and the scan would fail with this message instead of hanging.
      if (!destAsked.wait(ctx)) return base::fail("destination not listed meanwhile");
      return FakeHandler::ListFiles(ctx, ep);
    }
  };
  struct SignallingDest : FakeHandler {
    explicit SignallingDest(protocol::testing::Latch& asked) : FakeHandler("dst"), asked_(asked) {}
    base::Result<protocol::Listing> ListFiles(const base::Context& ctx,
                                              const protocol::Endpoint& ep) override {
      // Releases before listing, so the source is freed by the request itself and not by its
      // answer.
      asked_.release();
      return FakeHandler::ListFiles(ctx, ep);
    }
    protocol::testing::Latch& asked_;
  };
  // Both scans start the destination's listing on a task of their own, so each is tested.
  for (bool mirror : {false, true}) {
    WaitingSource src;
    // Keeps a reference to the source's latch, so the source must be declared first and thus
    // destroyed last.
    SignallingDest dst(src.destAsked);
    src.putFile("a.txt", "newer");
    dst.putFile("a.txt", "old");
    dst.putFile("gone.txt", "x");
    auto [ctx, stop] = base::withTimeout(ctx_, std::chrono::seconds(10));
    if (mirror) {
      auto extra = scanExtraDestFiles(ctx, src, dst, ep_, ep_);
      ASSERT_TRUE(extra) << extra.error().message();
      EXPECT_EQ(extra->Paths, (std::vector<std::string>{"gone.txt"}));
    } else {
      auto r = scanSource(ctx, src, dst, "copy", std::nullopt, ep_, ep_);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->DestFiles, 2u);
      EXPECT_EQ(manifest(*r), (std::vector<std::string>{"a.txt"}));
    }
    stop();
  }
}

}  // namespace
}  // namespace varnel::transfer
