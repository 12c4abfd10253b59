/*
 * Checks the HTML builders by searching the finished document for exact fragments, and the byte
 * and escape helpers by comparing whole results. The job-mail tests mostly go through one helper
 * with fixed job figures, so only the status and the error text vary. Since the fragments include
 * styles and neighbouring tags, a change of markup in the builders has to be made here as well.
 */
#include "internal/email/job_email.hpp"

#include <gtest/gtest.h>

#include "internal/email/notify.hpp"

namespace varnel::email {
namespace {

// Covers both sides of each unit border. The values just below a border round up to 1024 of the
// smaller unit, because the unit is picked before rounding. The 5LL makes the product 64 bits
// wide; as int it would overflow.
TEST(FormatBytes, Units) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.00 MB"},
      {1073741823, "1024.00 MB"},
      {1073741824, "1.00 GB"},
      {5LL * 1073741824 + 1073741824 / 4, "5.25 GB"},
      {-5, "-5 B"},
      {-5000, "-5000 B"},
  };
  for (auto [bytes, want] : cases)
    EXPECT_EQ(formatBytes(bytes), want) << bytes;
}

// The first input would come out wrong if "<" were replaced in an earlier pass than "&", since the
// new entity would then be escaped again. The second shows that existing entities are not
// recognised.
TEST(HtmlEscape, FourCharactersInOnePass) {
  EXPECT_EQ(htmlEscape(R"(a&b<c>d"e'f)"), "a&amp;b&lt;c&gt;d&quot;e'f");
  EXPECT_EQ(htmlEscape("&lt;"), "&amp;lt;");
}

// The four file counts all differ, so a swapped pair of arguments shows up in the rows. The id has
// sixteen characters to make the cut after eight visible, and 1536 bytes read as "1.5 KB".
std::string html(std::string_view status, std::string_view error = "") {
  return JobEmailHTML("0123456789abcdef", "Nightly", status, "1m30s", 10, 7, 2, 1, 1536, error);
}

TEST(JobEmailHTML, StatusLooks) {
  struct Case {
    const char* status;
    const char* colour;
    const char* icon;
    const char* headline;
  };
  // The "Success" case pins the case-sensitive match: a capital letter is enough to get the failed
  // look. The headlines include the word "Job", which the page puts before the text from the look.
  const Case cases[] = {
      {"success", "#4ECDC4", "&#x2705;", "Job Completed Successfully"},
      {"warning", "#f39c12", "&#x26A0;", "Job Completed with Warnings"},
      {"failure", "#e74c3c", "&#x274C;", "Job Failed"},
      {"Success", "#e74c3c", "&#x274C;", "Job Failed"},
  };
  for (const auto& c : cases) {
    std::string body = html(c.status);
    // Searching with the tags around the icon proves its place, not just that it occurs somewhere.
    EXPECT_NE(body.find(fmt::format("<div style=\"font-size:32px;\">{}</div>", c.icon)),
              std::string::npos)
        << c.status;
    EXPECT_NE(body.find(fmt::format("<h2 style=\"color:{};margin:8px 0;font-size:18px;\">{}</h2>",
                                    c.colour, c.headline)),
              std::string::npos)
        << c.status;
    // The failed count is bold in the status colour.
    EXPECT_NE(body.find(fmt::format("font-weight:bold;color:{};\">2</td>", c.colour)),
              std::string::npos)
        << c.status;
  }
}

// Most row fragments run from the label to the closing tag of the value, so they also fix the
// order within a cell: 7 done of 10 total must read "7 / 10". Adjacent literals without a comma
// form one fragment.
TEST(JobEmailHTML, RowsAndFrame) {
  std::string body = html("success");
  for (const char* part : {
           "<!DOCTYPE html>",
           "background:#0a0a0a;color:#e0e0e0;",
           "max-width:560px;margin:0 auto;background:#1a1a2e;border-radius:12px;padding:32px;"
           "border:1px solid #2a2a3e;",
           "color:#4ECDC4;\">&#x2B21; Varnel Handler</div>",
           "<p style=\"color:#888;margin:0;font-size:14px;\">Nightly</p>",
           ">Job ID</td><td style=\"padding:8px 0;text-align:right;font-family:monospace;\">"
           "01234567...</td>",
           ">Duration</td><td style=\"padding:8px 0;text-align:right;\">1m30s</td>",
           ">Files Transferred</td><td style=\"padding:8px 0;text-align:right;font-weight:bold;"
           "color:#4ECDC4;\">7 / 10</td>",
           ">Data Transferred</td><td style=\"padding:8px 0;text-align:right;\">1.5 KB</td>",
           ">Skipped</td><td style=\"padding:8px 0;text-align:right;color:#888;\">1</td>",
           "color:#666;font-size:12px;\">Sent by Varnel Handler — secure file transfers</div>",
       })
    EXPECT_NE(body.find(part), std::string::npos) << part;
  // Labels are grey 13 px; the error row only when there is an error text.
  EXPECT_NE(body.find("<td style=\"padding:8px 0;color:#888;font-size:13px;\">Failed</td>"),
            std::string::npos);
  // With its angle brackets the search matches only a cell holding exactly this label, not the
  // word inside other text.
  EXPECT_EQ(body.find(">Error<"), std::string::npos);
  EXPECT_NE(html("failure", "disk full")
                .find(">Error</td><td style=\"padding:8px "
                      "0;text-align:right;color:#e74c3c;\">disk full</td>"),
            std::string::npos);
}

// The same pair name is followed into two places: escaped in the HTML body, unchanged in the
// subject, which is plain header text where entities would be shown literally.
TEST(JobEmailHTML, EscapesTextsButNotTheSubject) {
  std::string body = JobEmailHTML("abc", "A<b>&\"c\"", "failure", "<1s", 1, 0, 1, 0, 0,
                                  "open \"x\": <denied> & more");
  EXPECT_NE(body.find(">A&lt;b&gt;&amp;&quot;c&quot;</p>"), std::string::npos);
  EXPECT_NE(body.find(">&lt;1s</td>"), std::string::npos);
  EXPECT_NE(body.find(">open &quot;x&quot;: &lt;denied&gt; &amp; more</td>"), std::string::npos);
  // The raw form must not occur anywhere in the document, not only in the pair name's paragraph.
  EXPECT_EQ(body.find("A<b>"), std::string::npos);
  // A short job id is shown whole, still followed by "...".
  EXPECT_NE(body.find("font-family:monospace;\">abc...</td>"), std::string::npos);
  EXPECT_EQ(jobSubject("failure", "A<b>&"), "Varnel Handler — Job failure: A<b>&");
}

// The width of 500 sets this card apart from the 560 of the job mail; the product line shows that
// both use the same frame.
TEST(TestEmailHTML, HeadingAndNarrowCard) {
  std::string body = TestEmailHTML();
  EXPECT_NE(body.find("max-width:500px;"), std::string::npos);
  EXPECT_NE(body.find("color:#4ECDC4;text-align:center;margin:8px 0;font-size:18px;\">"
                      "✓ SMTP Configuration Working</h2>"),
            std::string::npos);
  EXPECT_NE(body.find("&#x2B21; Varnel Handler"), std::string::npos);
}

}  // namespace
}  // namespace varnel::email
