/*
 * Checks the help table and the fragments made from it. The first tests walk Pages() and pin its
 * keys, many of its titles and some of its wording, so an edit to the text can fail here although
 * it compiles. The last two run renderFragment on a small made-up entry and Fragment on real keys,
 * which tells a broken rendering from a broken lookup.
 */
#include "internal/server/help/help.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace varnel::server::help {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(Help, TheTwelvePages) {
  std::vector<std::string> keys;
  for (const auto& [key, page] : Pages()) {
    keys.push_back(key);
    EXPECT_FALSE(page.PageTitle.empty()) << key;
    EXPECT_FALSE(page.Overview.empty()) << key;
    EXPECT_FALSE(page.Sections.empty()) << key;
    EXPECT_FALSE(page.Tips.empty()) << key;
    for (const auto& s : page.Sections)
      EXPECT_FALSE(s.Title.empty() || s.Body.empty()) << key;
  }
  // A std::map iterates in key order, so this list is alphabetical whatever the order in which
  // Pages() inserts. ElementsAre also pins the count: a new page has to be added here, in its
  // sorted place.
  EXPECT_THAT(keys, ElementsAre("analytics", "audit", "connections", "connections_form",
                                "dashboard", "jobs_detail", "pairs", "pairs_form", "settings",
                                "workflows", "workflows_detail", "workflows_form"));
}

TEST(Help, TitlesAndSectionsInOrder) {
  auto titles = [](std::string_view key) {
    // The page title comes first and the section titles follow in display order. The result of
    // find is used unchecked, so the key must exist in Pages().
    std::vector<std::string> out{Pages().find(key)->second.PageTitle};
    for (const auto& s : Pages().find(key)->second.Sections)
      out.push_back(s.Title);
    return out;
  };
  EXPECT_THAT(titles("dashboard"),
              ElementsAre("Dashboard", "Status Cards", "Recent Activity", "Quick Actions"));
  EXPECT_THAT(titles("connections_form"),
              ElementsAre("Connection Setup", "Local", "SFTP", "SMB", "S3", "WebDAV", "FTP / FTPS",
                          "SSH Key Authentication"));
  EXPECT_THAT(titles("pairs"), ElementsAre("Jobs", "How Jobs Work", "Transfer Modes", "Scheduling",
                                           "Running a Job"));
  EXPECT_THAT(titles("pairs_form"),
              ElementsAre("Job Setup", "Source and Destination", "File Filters", "Date Filters",
                          "Priority and Bandwidth", "Schedule"));
  EXPECT_THAT(titles("workflows_form"),
              ElementsAre("Workflow Builder", "Adding Nodes", "Connecting Nodes",
                          "Decide Node Branching", "Saving and Running"));
  EXPECT_THAT(
      titles("analytics"),
      ElementsAre("Analytics", "Summary Cards", "Transfer History Chart", "Daily Throughput Chart",
                  "Top Jobs and Failure Analysis", "File Search / Audit", "Time Range"));
  EXPECT_THAT(titles("settings"),
              ElementsAre("Settings", "Change Password", "Email Notifications (SMTP)",
                          "Notification Rules", "Smart Priority / Bandwidth", "Bandwidth Schedules",
                          "Backup & Restore", "Software Updates"));
  EXPECT_THAT(titles("audit"), ElementsAre("Audit Log", "Filters", "Table Columns"));
}

// Every text of an entry, for the checks on wording.
std::string allText(const PageHelp& page) {
  // The newline between texts keeps a phrase from matching across the end of one text and the
  // start of the next.
  std::string out = page.PageTitle + "\n" + page.Overview;
  for (const auto& s : page.Sections)
    out += "\n" + s.Title + "\n" + s.Body;
  for (const auto& t : page.Tips)
    out += "\n" + t;
  return out;
}

// The name checks are case-sensitive and work on substrings, so a banned name also fails inside a
// longer word. The phrases that must be present have to stay letter for letter in the page text.
TEST(Help, TextsSayWhatThePagesDoAndNameNoOutsideProduct) {
  for (const auto& [key, page] : Pages())
    for (auto name : {"Windows", "NAS", "Amazon", "AWS", "Google", "Microsoft", "Nextcloud",
                      "ownCloud", "MinIO", "Gmail", "Outlook"})
      EXPECT_THAT(allText(page), ::testing::Not(HasSubstr(name))) << key;
  // The job page draws a cancelled run yellow; the job form offers a schedule builder.
  const std::string job = allText(Pages().find("jobs_detail")->second);
  EXPECT_THAT(job, HasSubstr("yellow for a cancelled run"));
  EXPECT_THAT(job, ::testing::Not(HasSubstr("Yellow is a warning")));
  const std::string form = allText(Pages().find("pairs_form")->second);
  EXPECT_THAT(form, HasSubstr("Run Schedule"));
  EXPECT_THAT(form, HasSubstr("Custom expression"));
  // The analytics page reports one period at a time; an audit detail opens by keyboard and
  // touch as well as by pointer.
  const std::string analytics = allText(Pages().find("analytics")->second);
  // One pattern covers compare, Compare, comparison and the like.
  EXPECT_THAT(analytics, ::testing::Not(::testing::ContainsRegex("[Cc]ompar")));
  const std::string audit = allText(Pages().find("audit")->second);
  EXPECT_THAT(audit, ::testing::Not(HasSubstr("Hover")));
  EXPECT_THAT(audit, HasSubstr("tap or Enter"));
  // The workflow form lists nodes and edges in tables and starts no run of its own.
  const std::string builder = allText(Pages().find("workflows_form")->second);
  for (auto absent : {"canvas", "output port", "test run", "draw"})
    EXPECT_THAT(builder, ::testing::Not(HasSubstr(absent))) << absent;
  for (auto present : {"+ Add Node", "+ Add Edge", "Save Changes", "workflow list"})
    EXPECT_THAT(builder, HasSubstr(present)) << present;
}

TEST(Help, FragmentShapeAndEscaping) {
  // Holds the characters the escaper must change: an ampersand, an apostrophe, angle brackets and
  // double quotes. The two plain tips show that list items follow each other with nothing between.
  PageHelp page{"A & B", "It's <new>", {{"S \"1\"", "body"}}, {"t1", "t2"}};
  EXPECT_EQ(renderFragment(page),
            "<h3 style=\"color:#4ECDC4;margin-bottom:0.75rem\">A &amp; B</h3>"
            "<div class=\"help-overview\">It&#39;s &lt;new&gt;</div>"
            "<div class=\"help-section\"><h4>S &#34;1&#34;</h4><p>body</p></div>"
            "<div class=\"help-tips\"><h4>Tips</h4><ul><li>t1</li><li>t2</li></ul></div>");
  // With no tips the whole block goes, its heading included.
  page.Tips.clear();
  EXPECT_THAT(renderFragment(page), ::testing::Not(HasSubstr("help-tips")));
}

TEST(Help, Lookup) {
  auto dashboard = Fragment("dashboard");
  ASSERT_TRUE(dashboard);
  EXPECT_EQ(Fragment(""), dashboard);
  EXPECT_THAT(*dashboard, StartsWith("<h3 style=\"color:#4ECDC4;margin-bottom:0.75rem\">Dashboard"
                                     "</h3><div class=\"help-overview\">"));
  // An unknown word, wrong case, a trailing space and a path-like key must all miss, because the
  // lookup compares whole keys without trimming or case folding.
  for (auto key : {"expired", "Settings", "settings ", "../settings"})
    EXPECT_FALSE(Fragment(key)) << key;
  auto settings = Fragment("settings");
  ASSERT_TRUE(settings);
  EXPECT_THAT(*settings, HasSubstr("Backup &amp; Restore"));
  EXPECT_THAT(*settings, HasSubstr("don&#39;t"));
  // No raw apostrophe may remain in the fragment, so the markup itself must quote its attributes
  // with double quotes.
  EXPECT_THAT(*settings, ::testing::Not(HasSubstr("'")));
}

}  // namespace
}  // namespace varnel::server::help
