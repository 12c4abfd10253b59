/*
 * Checks the dashboard's HTML fragments as plain strings, with no server or database. Two helpers
 * build the input: job makes a row with few fields set and table renders rows through
 * renderJobTable. Most checks look for a piece of markup, so they depend on the exact attribute
 * order and spacing that the renderers write. Where a whole output is compared, nothing else may
 * stand beside it.
 */
#include "internal/server/dashboard_view.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/server/paging.hpp"

namespace varnel::server {
namespace {

namespace q = database::queries;
using ::testing::HasSubstr;
using ::testing::Not;

// The true beside each counter marks it as not null. The ID job-1 comes back in the element ids
// and script calls expected below.
q::ListJobsPaginatedRow job(std::string state, std::int64_t done = 0, std::int64_t total = 0) {
  q::ListJobsPaginatedRow r;
  r.ID = "job-1";
  r.PairName = "Nightly";
  r.State = std::move(state);
  r.DoneFiles = {done, true};
  r.TotalFiles = {total, true};
  return r;
}

// The defaults give page 1 at 25 per page without a filter. The clock is left to renderJobTable's
// default, since the one duration checked lies between two stored times.
std::string table(std::vector<q::ListJobsPaginatedRow> rows, std::int64_t total = 1,
                  JobTablePaging paging = {}, std::string filter = "") {
  return renderJobTable(JobTable{std::move(rows), total, paging, std::move(filter)});
}

TEST(DashboardView, PagingClampsAndQueryNumbers) {
  // The query texts are given as typed, with the page and size they must end up as.
  struct Case {
    const char* page;
    const char* perPage;
    std::int64_t wantPage, wantPerPage;
  } cases[] = {
      {"", "", 1, 25},      {"0", "0", 1, 25},    {"-3", "-1", 1, 25},  {"x", "abc", 1, 25},
      {"2", "7", 2, 7},     {"1", "100", 1, 100}, {"1", "101", 1, 100}, {"+3", "1.5", 3, 25},
      {"+-2", "50", 1, 50}, {"9", " 5", 9, 25},
  };
  for (const auto& c : cases) {
    // Text goes through queryNumber and then the clamp. A size that is no whole number, such as
    // "1.5" or " 5", ends at the default 25, while "101" is cut to 100 and a page of "+3" is read
    // as 3.
    auto p = clampJobTablePaging(queryNumber(c.page), queryNumber(c.perPage));
    EXPECT_EQ(p.page, c.wantPage) << c.page;
    EXPECT_EQ(p.perPage, c.wantPerPage) << c.perPage;
  }
  // 25 * (3 - 1) = 50 rows come before page 3.
  EXPECT_EQ((JobTablePaging{3, 25}).offset(), 50);
}

TEST(DashboardView, FilterWordsAreExact) {
  for (const char* f : {"FAILED", "RUNNING", "CANCELLED", "COMPLETED"})
    EXPECT_TRUE(isJobTableFilter(f)) << f;
  // Other states, other letter case and a trailing space must all miss, as the match is on the
  // whole word.
  for (const char* f : {"", "PENDING", "PRE_CHECK", "running", "Failed", "FAILED "})
    EXPECT_FALSE(isJobTableFilter(f)) << f;
}

TEST(DashboardView, EmptyFirstPageIsANotice) {
  // Equality on the whole output shows that no table, banner or pager comes with the notice.
  EXPECT_EQ(
      table({}, 0),
      "<p style=\"color: var(--muted);\">No jobs yet. Use the &#x25B6; Run button on a job to "
      "start one.</p>");
  EXPECT_EQ(table({}, 0, {}, "FAILED"),
            "<p style=\"color: var(--muted);\">No FAILED jobs found.</p>");
  // Past the last page the table and the pager stay, so the pager can lead back.
  auto past = table({}, 3, {2, 25});
  // Three jobs at 25 per page fill one page, so page 2 lies past the end.
  EXPECT_THAT(past, HasSubstr("<table class=\"stack-table\">"));
  EXPECT_THAT(past, HasSubstr("Page 2 of 1 "));
}

TEST(DashboardView, PagerOfTheMiddlePage) {
  std::vector<q::ListJobsPaginatedRow> rows(25, job("COMPLETED"));
  // 60 jobs at 25 per page make 3 pages, and page 2 covers 26 to 50.
  auto html = table(rows, 60, {2, 25});
  EXPECT_THAT(html, HasSubstr("Showing 26\u201350 of 60"));
  EXPECT_THAT(html, HasSubstr("Page 2 of 3 "));
  // From the middle of three pages, First and Previous both lead to 1, Next and Last both to 3.
  // The titles tell each pair apart.
  for (const char* link : {"onclick=\"loadJobs(1, 25); return false;\" title=\"First\"",
                           "onclick=\"loadJobs(1, 25); return false;\" title=\"Previous\"",
                           "onclick=\"loadJobs(3, 25); return false;\" title=\"Next\"",
                           "onclick=\"loadJobs(3, 25); return false;\" title=\"Last\""})
    EXPECT_THAT(html, HasSubstr(link));
  EXPECT_THAT(html, HasSubstr("<strong style=\"color: var(--accent-text);\">25</strong>"));
  // The size link leads to page 1 although page 2 is shown.
  EXPECT_THAT(html, HasSubstr("loadJobs(1, 50)"));
  EXPECT_THAT(html, Not(HasSubstr("aria-disabled")));

  // One page only: every mark inert; an odd size marks no size link current.
  auto single = table({job("COMPLETED")}, 1, {1, 7});
  EXPECT_THAT(single, HasSubstr("Showing 1\u20131 of 1"));
  EXPECT_THAT(single, Not(HasSubstr("title=\"First\"")));
  // Inert marks are seen and read as inactive. First and Last are drawn from text symbols (a
  // bar and a triangle) that take the muted colour: the media symbols U+23EE and U+23ED come
  // from a colour emoji font where no text font has them, and look active.
  for (const char* mark : {"&#x2759;&#x25C0;", "&#x25C0;", "&#x25B6;", "&#x25B6;&#x2759;"})
    EXPECT_THAT(single, HasSubstr(std::string("<span style=\"color: var(--muted);\" "
                                              "aria-disabled=\"true\">") +
                                  mark + "</span>"));
  for (const char* media : {"&#x23EE;", "&#x23ED;"}) {
    EXPECT_THAT(html, Not(HasSubstr(media)));
    EXPECT_THAT(single, Not(HasSubstr(media)));
  }
  // The filter banner uses this same strong element, so the check holds only for a table without a
  // filter.
  EXPECT_THAT(single, Not(HasSubstr("<strong style=\"color: var(--accent-text);\">")));
  for (const char* size : {"loadJobs(1, 25)", "loadJobs(1, 50)", "loadJobs(1, 100)"})
    EXPECT_THAT(single, HasSubstr(size));
}

TEST(DashboardView, FilterBanner) {
  // One row with a total of 4 shows that the banner counts the total, not the rows.
  auto html = table({job("FAILED")}, 4, {}, "FAILED");
  EXPECT_THAT(
      html, HasSubstr("Showing: <strong style=\"color: var(--accent-text);\">FAILED</strong> jobs "
                      "(4 total)"));
  EXPECT_THAT(html, HasSubstr("onclick=\"filterJobs(''); return false;\""));
  // The colon matters: the pager of this table also begins with "Showing".
  EXPECT_THAT(table({job("FAILED")}), Not(HasSubstr("Showing: ")));
}

// The counters cover the edges: 0 of 0 gives 0% without a division by zero, 9 of 4 stops at 100%,
// 1 of 3 gives 33%, and COMPLETED reads 100% with 0 of 10 done.
TEST(DashboardView, ProgressByState) {
  struct Case {
    q::ListJobsPaginatedRow row;
    std::vector<std::string> want;
    std::vector<std::string> absent;
  } cases[] = {
      {job("RUNNING", 0, 0),
       {"width: 0%;", "Running &#x2014; 0%", "id=\"cancel-job-1\"", "cancelJob('job-1')",
        "prioritizeJob('job-1')", "&#x26A1; Boost"},
       {}},
      {job("RUNNING", 9, 4), {"width: 100%;", "Running &#x2014; 100%"}, {}},
      {job("PRE_CHECK", 1, 3), {"Scanning &#x2014; 33%"}, {}},
      {job("CANCELLED", 1, 2),
       {"progress-bar-fill cancelled\" style=\"width: 50%;", "Cancelled &#x2014; 50%"},
       {"cancelJob", "background: #666;"}},
      {job("COMPLETED", 0, 10), {"progress-bar-fill complete", "Completed &#x2014; 100%"}, {}},
      {job("FAILED", 1, 4), {"progress-bar-fill failed", "Failed &#x2014; 25%"}, {"title=\""}},
      {job("PENDING"), {"<span class=\"badge badge-pending\">PENDING</span>"}, {}},
  };
  for (const auto& c : cases) {
    // Each row is rendered alone, so that no other row can supply or spoil a text looked for.
    auto html = table({c.row});
    for (const auto& w : c.want)
      EXPECT_THAT(html, HasSubstr(w)) << c.row.State;
    // For FAILED without a message no title may appear anywhere. That works because the pager of a
    // single page is inert and writes no titles.
    for (const auto& a : c.absent)
      EXPECT_THAT(html, Not(HasSubstr(a))) << c.row.State;
  }

  auto prio = job("RUNNING", 1, 2);
  prio.Prioritized = 1;
  auto html = table({prio});
  // prioritizeJob is part of this name, so the label checked next helps to tell the two buttons
  // apart.
  EXPECT_THAT(html, HasSubstr("deprioritizeJob('job-1')"));
  EXPECT_THAT(html, HasSubstr("&#x2605; Normal"));
  EXPECT_THAT(html, HasSubstr("id=\"prio-job-1\""));
  // This star stands before the pair name and has a title, unlike the star in the button.
  EXPECT_THAT(html, HasSubstr("title=\"Prioritized\">&#x2605;</span>"));
}

TEST(DashboardView, StoredTextsAreEscaped) {
  auto row = job("FAILED", 0, 1);
  // Both kinds of quote and the angle brackets make the path, script and attribute forms of the ID
  // differ from one another.
  row.ID = "x'y\"<z>";
  row.PairName = "<script>alert(1)</script>";
  row.ErrorMessage = "bad \"path\" <here> & 'there'";
  auto html = table({row});
  EXPECT_THAT(html, HasSubstr("<strong>&lt;script&gt;alert(1)&lt;/script&gt;</strong>"));
  // The tooltip is the reason to begin with FAILED, the state whose cell shows the error message.
  EXPECT_THAT(html, HasSubstr("title=\"bad &#34;path&#34; &lt;here&gt; &amp; &#39;there&#39;\""));
  EXPECT_THAT(html, HasSubstr("href=\"/jobs/x%27y%22%3Cz%3E\""));
  EXPECT_THAT(html, Not(HasSubstr("<script>")));

  // Only an active job has buttons, and with them the ID inside a script call.
  row.State = "RUNNING";
  html = table({row});
  // The browser decodes the entities before the script runs, so the backslash must already stand
  // before each quote to keep it inside the string.
  EXPECT_THAT(html, HasSubstr("cancelJob('x\\&#39;y\\&#34;\\u003Cz\\u003E')"));
  EXPECT_THAT(html, HasSubstr("id=\"cancel-x&#39;y&#34;&lt;z&gt;\""));
}

TEST(DashboardView, FilesSizeDurationAndTime) {
  // 1536 bytes are 1.5 times 1024, and the two times lie 90 seconds apart, which gives 1m 30s.
  auto row = job("COMPLETED", 8, 10);
  row.SkippedFiles = {1, true};
  row.FailedFiles = {2, true};
  row.DoneBytes = {1536, true};
  row.StartedAt = "2026-03-05 07:08:09";
  row.CompletedAt = "2026-03-05 07:09:39";
  auto html = table({row});
  EXPECT_THAT(html, HasSubstr("<td data-label=\"Files\">8/10 <span style=\"color: "
                              "var(--muted);\">(1 skip)</span> <span "
                              "style=\"color: var(--danger-text);\">(2 err)</span></td>"));
  EXPECT_THAT(html, HasSubstr("<td data-label=\"Size\">1.5 KB</td>"));
  EXPECT_THAT(html,
              HasSubstr("<td data-label=\"Duration\" style=\"color: var(--muted);\">1m 30s</td>"));
  EXPECT_THAT(html, HasSubstr("<td data-label=\"Time\">03/05/2026 07:08:09</td>"));

  // Null counters read as 0.
  q::ListJobsPaginatedRow bare;
  bare.State = "COMPLETED";
  EXPECT_THAT(table({bare}), HasSubstr("<td data-label=\"Files\">0/0</td>"));

  // The form with T and Z is a character too long, and month 13 has the right shape but does not
  // parse. Both come back unchanged, and only the last text needs escaping.
  struct Case {
    const char* in;
    const char* want;
  } times[] = {{"", "&#x2014;"},
               {"2026-03-05 07:08:09", "03/05/2026 07:08:09"},
               {"2026-03-05T07:08:09Z", "2026-03-05T07:08:09Z"},
               {"2026-13-05 07:08:09", "2026-13-05 07:08:09"},
               {"<soon>", "&lt;soon&gt;"}};
  for (const auto& t : times)
    EXPECT_EQ(jobStartHtml(t.in), t.want) << t.in;
}

TEST(DashboardView, StatCards) {
  // Four different counts, so that a value on the wrong card is noticed.
  DashboardCounts counts{3, 4, 5, 6};
  auto polled = renderStatCards(counts, true);
  // Links and buttons: the keyboard reaches and opens them.
  EXPECT_THAT(
      polled,
      HasSubstr(
          "<button class=\"stat-card\" id=\"stat-completed\" style=\"border-left-color: #2ecc71;\" "
          "type=\"button\" onclick=\"filterJobs('COMPLETED')\" title=\"Filter "
          "completed jobs\"><span class=\"stat-label\">COMPLETED</span><span "
          "class=\"stat-value\">5</span></button>"));
  EXPECT_THAT(
      polled,
      HasSubstr(
          "<a class=\"stat-card\" id=\"stat-connections\" style=\"border-left-color: #4ECDC4;\" "
          "href=\"/connections\" title=\"View Connections\"><span "
          "class=\"stat-label\">CONNECTIONS</span><span "
          "class=\"stat-value\">3</span></a>"));
  for (const char* part : {"href=\"/pairs\" title=\"View Jobs\"", "filterJobs('FAILED')", ">JOBS<",
                           ">FAILED<", "#89E0DB", "#f39c12", ">4<", ">6<"})
    EXPECT_THAT(polled, HasSubstr(part));
  // The same cards for the first paint: neither a link nor a script call may be left, even on
  // cards that have a target.
  auto first = renderStatCards(counts, false);
  EXPECT_THAT(first, Not(HasSubstr("onclick")));
  EXPECT_THAT(first, Not(HasSubstr("href")));
  EXPECT_THAT(
      first,
      HasSubstr(
          "<div class=\"stat-card\" id=\"stat-failed\" style=\"border-left-color: #f39c12;\"><span "
          "class=\"stat-label\">FAILED</span><span "
          "class=\"stat-value\">6</span></div>"));
}

}  // namespace
}  // namespace varnel::server
