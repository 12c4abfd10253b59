/*
 * Checks the file list fragment, the error classification and the job page by searching the
 * produced HTML for exact pieces of markup. The list tests build a JobFilesList with files() and
 * call renderJobFiles directly, so no server or database takes part. The page tests fill a
 * JobPageInput with pageOf() and draw it through the real template, which covers the view model
 * and the template together. Because attributes are matched literally, a change of style or
 * attribute order in the markup can fail these tests without any change in behaviour.
 */
#include "internal/server/jobs_view.hpp"

#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include "internal/http/response.hpp"
#include "internal/server/paging.hpp"
#include "internal/server/render/render.hpp"

namespace varnel::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The total and the number of rows are set independently, so a test can describe one page of a
// longer list, or a page past its end, without building every row. The rows are identical copies.
JobFilesList files(std::int64_t total, std::size_t rows, JobFilesPaging paging,
                   std::string filter = "") {
  JobFilesList l;
  l.jobID = "job-1";
  l.filter = std::move(filter);
  l.total = total;
  l.paging = paging;
  l.rows.assign(rows, FileRow{"a.txt", "DONE", "", 10});
  return l;
}

TEST(JobFilesView, PagingClamps) {
  // The inputs are query texts, so queryNumber is covered too: empty and "abc" become 0, which the
  // clamp then turns into the default. 500 and 501 sit on both sides of the upper limit.
  struct Case {
    const char* page;
    const char* perPage;
    std::int64_t wantPage, wantPerPage;
  } cases[] = {{"", "", 1, 50},      {"0", "0", 1, 50},    {"-1", "-5", 1, 50}, {"2", "abc", 2, 50},
               {"1", "500", 1, 500}, {"1", "501", 1, 500}, {"3", "75", 3, 75}};
  for (const auto& c : cases) {
    auto p = clampJobFilesPaging(queryNumber(c.page), queryNumber(c.perPage));
    EXPECT_EQ(p.page, c.wantPage) << c.page;
    EXPECT_EQ(p.perPage, c.wantPerPage) << c.perPage;
  }
}

TEST(JobFilesView, PagerAcrossPages) {
  // 120 files at 50 per page make 3 pages. The first has no way back, its "Next" leads to page 2
  // and its "Last" to page 3.
  auto first = renderJobFiles(files(120, 50, {1, 50}));
  EXPECT_THAT(first, HasSubstr("Files (120)"));
  EXPECT_THAT(first, HasSubstr("Showing 1&#x2013;50 of 120"));
  EXPECT_THAT(first, HasSubstr(">1 / 3<"));
  EXPECT_THAT(first, Not(HasSubstr("title=\"First\"")));
  EXPECT_THAT(first, Not(HasSubstr("title=\"Previous\"")));
  EXPECT_THAT(first, HasSubstr("title=\"Next\" onclick=\"loadFiles('job-1', '', 2, 50)\""));
  EXPECT_THAT(first, HasSubstr("title=\"Last\" onclick=\"loadFiles('job-1', '', 3, 50)\""));
  EXPECT_THAT(first, HasSubstr("<option value=\"50\" selected>50/pg</option>"));
  EXPECT_THAT(first, HasSubstr("onchange=\"loadFiles('job-1', '', 1, this.value)\""));

  // The last page holds the remaining 20 rows, and 100 rows precede it, hence 101 to 120.
  auto last = renderJobFiles(files(120, 20, {3, 50}));
  EXPECT_THAT(last, HasSubstr("Showing 101&#x2013;120 of 120"));
  EXPECT_THAT(last, HasSubstr(">3 / 3<"));
  EXPECT_THAT(last, HasSubstr("title=\"First\" onclick=\"loadFiles('job-1', '', 1, 50)\""));
  EXPECT_THAT(last, HasSubstr("title=\"Previous\" onclick=\"loadFiles('job-1', '', 2, 50)\""));
  EXPECT_THAT(last, Not(HasSubstr("title=\"Next\"")));

  // Page 4 of 3: the total stays in the heading, but without rows there is no range to show.
  auto past = renderJobFiles(files(120, 0, {4, 50}));
  EXPECT_THAT(past, HasSubstr("Files (120)"));
  EXPECT_THAT(past, HasSubstr("No files match this filter."));
  EXPECT_THAT(past, Not(HasSubstr("<table class=\"stack-table\">")));
  EXPECT_THAT(past, Not(HasSubstr("Showing")));

  // The boundary: a total equal to the page size gives a table without a pager.
  auto exact = renderJobFiles(files(50, 50, {1, 50}));
  EXPECT_THAT(exact, HasSubstr("<table class=\"stack-table\">"));
  EXPECT_THAT(exact, Not(HasSubstr("Showing")));

  // 75 is an accepted size but not one of the menu's options, so none may be marked.
  auto odd = renderJobFiles(files(200, 75, {1, 75}));
  EXPECT_THAT(odd, Not(HasSubstr(" selected")));
}

TEST(JobFilesView, FilterButtons) {
  // The active button swaps its colours, while "All" beside it stays in its resting style. Both
  // calls ask for page 1.
  auto failed = renderJobFiles(files(3, 3, {1, 50}, "FAILED"));
  EXPECT_THAT(failed, HasSubstr("onclick=\"loadFiles('job-1', 'FAILED', 1, 50)\" style=\"font-"
                                "weight: 700; background: #e74c3c; color: #000;"));
  EXPECT_THAT(failed, HasSubstr("onclick=\"loadFiles('job-1', '', 1, 50)\" style=\"font-weight: "
                                "400; background: #1a1a1a; color: #999;"));
  auto all = renderJobFiles(files(3, 3, {1, 50}));
  EXPECT_THAT(all, HasSubstr("style=\"font-weight: 700; background: #999; color: #000;"));
  // A valid row state that has no button: no weight of 700 may appear anywhere in the fragment.
  auto other = renderJobFiles(files(3, 3, {1, 50}, "TRANSFERRING"));
  EXPECT_THAT(other, Not(HasSubstr("font-weight: 700")));
}

TEST(JobFilesView, RowsByState) {
  JobFilesList l = files(4, 0, {1, 50});
  // One row for each way a row can be drawn: a skip reason, an error with its category, a state
  // without a badge of its own, and a running copy whose name contains markup.
  l.rows = {{"skip.txt", "SKIPPED", "unchanged since last run", 1},
            {"bad.txt", "FAILED", "open /x: permission denied", 2048},
            {"wait.txt", "PENDING", "", 0},
            {"<b>x</b>.txt", "TRANSFERRING", "", 5}};
  l.jobRunning = true;
  auto html = renderJobFiles(l);
  EXPECT_THAT(html, HasSubstr("<div class=\"file-path\">skip.txt</div><div "
                              "class=\"file-skip-reason\"><span class=\"file-skip-msg\">unchanged "
                              "since last run</span></div>"));
  // The category is taken from the classifier itself, so this checks where it is placed and not
  // its wording.
  EXPECT_THAT(html, HasSubstr("<span class=\"file-error-category\">" +
                              transfer::ClassifyFileError("open /x: permission denied") +
                              "</span> <span class=\"file-error-msg\">open /x: permission "
                              "denied</span>"));
  // 2048 bytes are 2 x 1024.
  EXPECT_THAT(html, HasSubstr("<td data-label=\"Size\" class=\"file-size\">2.0 KB</td>"));
  EXPECT_THAT(html, HasSubstr("<span class=\"file-state file-state-pending\">PENDING</span>"));
  EXPECT_THAT(html, HasSubstr("<span class=\"file-state file-state-skipped\">Skipped</span>"));
  EXPECT_THAT(html, HasSubstr("<span class=\"file-state file-state-failed\">Failed</span>"));
  EXPECT_THAT(html, HasSubstr("file-state-transferring\">Transferring<"));
  EXPECT_THAT(html, HasSubstr("&lt;b&gt;x&lt;/b&gt;.txt"));
  EXPECT_THAT(html, Not(HasSubstr("<b>")));
  // A skipped row never shows a category.
  EXPECT_THAT(
      html,
      Not(HasSubstr("skip-msg\">unchanged since last run</span></div><div class=\"file-error")));

  // Once the job no longer runs, nothing is being copied: the row was cut off.
  l.jobRunning = false;
  html = renderJobFiles(l);
  EXPECT_THAT(html,
              HasSubstr("<span class=\"file-state file-state-interrupted\">Interrupted</span>"));
  // Case matters here: the word with a capital letter is the badge text, and no filter button
  // carries it, so one hit would mean the old badge is still drawn.
  EXPECT_THAT(html, Not(HasSubstr("Transferring")));
}

TEST(JobFilesView, RequestTextsInScriptArguments) {
  // A filter and a job id that try to leave the script string and the attribute around it. The
  // total of 120 brings in the pager, whose "Next" call is the one matched below.
  JobFilesList l = files(120, 1, {1, 50}, "x');alert(1);//");
  l.jobID = "id\"<>";
  auto html = renderJobFiles(l);
  EXPECT_THAT(html,
              HasSubstr("loadFiles('id\\&#34;\\u003C\\u003E', 'x\\&#39;);alert(1);//', 2, 50)"));
  // An unescaped quote would end the script string and let the rest run as code.
  EXPECT_THAT(html, Not(HasSubstr("x');")));
}

TEST(JobErrorClass, StoredCodes) {
  // A code without a message counts as no error.
  EXPECT_FALSE(jobErrorClass("", "SRC_AUTH_FAILED"));

  const std::string message = "dial tcp 10.0.0.1:22: connection refused";
  // The reference result: what the message alone yields, against which the stored codes below are
  // compared.
  auto classified = transfer::ClassifyError(base::Error(message));
  auto plain = jobErrorClass(message, "");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Title, classified.Title);
  EXPECT_EQ(plain->Code, classified.Code);

  // A known code brings its own title and message although the text speaks of a refused
  // connection; the suggestions still follow the text.
  auto known = jobErrorClass(message, "SRC_AUTH_FAILED");
  ASSERT_TRUE(known);
  EXPECT_EQ(known->Code, "SRC_AUTH_FAILED");
  EXPECT_EQ(known->Title, "Source Authentication Failed");
  EXPECT_EQ(known->Message, "The source server rejected the login credentials.");
  EXPECT_EQ(known->Suggestions, classified.Suggestions);

  // An unknown code is passed through, and everything else stays as classified.
  auto unknown = jobErrorClass(message, "SOMETHING_NEW");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->Code, "SOMETHING_NEW");
  EXPECT_EQ(unknown->Title, classified.Title);
  EXPECT_EQ(unknown->Message, classified.Message);

  auto overlap = jobErrorClass("Source and destination overlap: /d and /d/in", "SAME_LOCATION");
  ASSERT_TRUE(overlap);
  EXPECT_EQ(overlap->Title, "Same Location");
  EXPECT_EQ(overlap->Message,
            "The source and destination are the same folder, or one lies inside the other.");
  // The suggestions come from the classified message, so its wording has to be recognised for the
  // three to appear.
  EXPECT_EQ(overlap->Suggestions.size(), 3u);

  auto cancelled = jobErrorClass("context canceled", "CANCELLED");
  EXPECT_EQ(cancelled->Title, "Job Cancelled");
}

// The page as the renderer draws it from the view model.
std::string renderJobPage(const JobPageInput& in) {
  // Built once, on the first call, and shared by the page tests after that.
  static auto renderer = NewRenderer(false);
  EXPECT_TRUE(renderer) << renderer.error().message();
  http::Response resp;
  (*renderer)->Render(resp, 200, "jobs_detail.html", jobPageData(in));
  EXPECT_EQ(resp.status, 200) << resp.body;
  return resp.body;
}

// The ids and the pair name hold a quote, angle brackets and a space, so each page drawn from this
// input also exercises escaping in scripts, HTML and paths.
JobPageInput pageOf(std::string state) {
  JobPageInput in;
  in.job.ID = "j'1";
  in.job.State = std::move(state);
  in.pairName = "Photos <backup>";
  in.srcConnectionID = "src-1";
  in.dstConnectionID = "dst 2";
  return in;
}

TEST(JobPage, ActionsByState) {
  // The want texts must all be on the page and the absent ones must not. In "j\&apos;1" the
  // backslash is the script escape from the view model and the entity is the template's HTML
  // escape; an id attribute gets the entity alone.
  struct Case {
    const char* state;
    int prioritized;
    std::vector<std::string> want, absent;
  } cases[] = {
      {"RUNNING",
       0,
       {"class=\"btn-boost\"", "prioritizeJob('j\\&apos;1')", "Cancel Job",
        "id=\"cancel-j&apos;1\"", "id=\"prio-j&apos;1\""},
       {"class=\"btn-delete\"", "class=\"btn-rerun\"", "class=\"btn-normal\""}},
      {"PRE_CHECK",
       1,
       {"class=\"btn-normal\"", "deprioritizeJob('", "Cancel Job"},
       {"class=\"btn-delete\"", "class=\"btn-boost\""}},
      {"FAILED",
       0,
       {"class=\"btn-rerun\"", "class=\"btn-resume\"", "class=\"btn-delete\""},
       {"Cancel Job", "class=\"btn-boost\""}},
      {"CANCELLED",
       0,
       {"class=\"btn-rerun\"", "class=\"btn-resume\"", "class=\"btn-delete\""},
       {"Cancel Job"}},
      {"COMPLETED",
       0,
       {"class=\"btn-delete\"", "width: 100%;"},
       {"class=\"btn-rerun\"", "Cancel Job"}},
      {"PENDING", 0, {}, {"class=\"btn-delete\"", "class=\"btn-rerun\"", "Cancel Job"}},
      {"QUEUED", 0, {}, {"class=\"btn-delete\""}},
  };
  // Each state is drawn as a full page, and the state is printed with a failure to tell the cases
  // apart.
  for (const auto& c : cases) {
    auto in = pageOf(c.state);
    in.job.Prioritized = c.prioritized;
    auto html = renderJobPage(in);
    for (const auto& w : c.want)
      EXPECT_THAT(html, HasSubstr(w)) << c.state;
    for (const auto& a : c.absent)
      EXPECT_THAT(html, Not(HasSubstr(a))) << c.state;
  }
}

TEST(JobPage, CardsProgressAndErrorCard) {
  // The stored code and the message disagree on purpose of the check: title and text must come
  // from the code, the raw message from the row.
  auto in = pageOf("FAILED");
  in.job.ErrorMessage = "list /src: <permission> denied";
  in.job.ErrorCode = "SRC_PATH_NOT_FOUND";
  in.job.DoneFiles = {1, true};
  in.job.TotalFiles = {4, true};
  in.job.FailedFiles = {3, true};
  in.job.TotalBytes = {2048, true};
  in.job.StartedAt = "2026-03-05 07:08:09";
  auto html = renderJobPage(in);
  // 1 of 4 files gives the 25%. The connection id "dst 2" becomes dst%202 in its link, and the
  // quote in the job id becomes %27 in the request path.
  for (const char* part :
       {"Photos &lt;backup&gt;", "Source Path Not Found", "SRC_PATH_NOT_FOUND",
        "The source directory does not exist.", "Technical details",
        "list /src: &lt;permission&gt; denied", "href=\"/connections/src-1/edit\"",
        "href=\"/connections/dst%202/edit\"", "1 / 4 files", "(3 failed)", ">25%<", "2.0 KB",
        "2026-03-05 07:08:09", "progress-bar-fill failed",
        "hx-get=\"/api/jobs/j%271/files?per_page=50\"", "Loading files..."})
    EXPECT_THAT(html, HasSubstr(part));
  // SkippedFiles was never set; it reads as 0, and a zero count is not mentioned.
  EXPECT_THAT(html, Not(HasSubstr("skipped)")));
  EXPECT_THAT(html, Not(HasSubstr("<permission>")));

  // A job whose pair can't be read: a placeholder replaces the name, and empty connection ids
  // remove both edit links.
  auto orphan = pageOf("FAILED");
  orphan.job.ErrorMessage = "boom";
  orphan.pairName.reset();
  orphan.srcConnectionID.clear();
  orphan.dstConnectionID.clear();
  html = renderJobPage(orphan);
  EXPECT_THAT(html, HasSubstr("(deleted pair)"));
  EXPECT_THAT(html, Not(HasSubstr("Edit Source Connection")));
  EXPECT_THAT(html, Not(HasSubstr("Edit Dest Connection")));

  // A completed job can carry a code without a message; that must not bring up the error card.
  auto quiet = pageOf("COMPLETED");
  quiet.job.ErrorCode = "PARTIAL_FAILURE";
  html = renderJobPage(quiet);
  EXPECT_THAT(html, Not(HasSubstr("id=\"error-card\"")));
  EXPECT_THAT(html, HasSubstr("\u2014</div>"));  // no start time
}

}  // namespace
}  // namespace varnel::server
