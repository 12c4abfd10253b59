/*
 * Drives the job pages, the schedule switches and the side test through HTTP-style requests, then
 * checks the stored rows, audit entries, events and rendered HTML. Each test starts from four
 * connections added by the fixture and usually posts a form to make a pair, which it reads back to
 * learn the generated ID. The audit list and the event queue gather entries across requests, so
 * tests drain earlier events before checking those of a later step. Some expectations come from
 * the program's own cron description and help pages, so that page and source must agree.
 */
#include "internal/server/handlers_pairs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "internal/scheduler/cron.hpp"
#include "internal/server/handler_env_testing.hpp"
#include "internal/server/help/help.hpp"
#include "internal/server/server_testing.hpp"

namespace varnel::server {
namespace {

using testing::contains;
using testing::Fields;
using testing::lacks;

// The connections differ where path handling can go wrong: src has a base with a trailing slash,
// win a backslash base, key a stored SSH key for the side test, and off is disabled so that the
// form must leave it out.
class PairPages : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    addConnection({.id = "src", .name = "Source", .basePath = "/data/"});
    addConnection(
        {.id = "win", .name = "Windows", .protocol = "smb", .host = "fs", .basePath = "C:\\data"});
    addConnection({.id = "key",
                   .name = "Keyed",
                   .protocol = "sftp",
                   .host = "h",
                   .port = 22,
                   .basePath = "/srv",
                   .user = "u",
                   .authMethod = "ssh_key",
                   .sshKey = "stored-key"});
    addConnection({.id = "off", .name = "Off", .basePath = "/off", .enabled = 0});
  }

  // A submission that passes every check. The empty mode, the padded include filter and the empty
  // destination subpath are deliberate inputs, as they exercise the default mode, trimming and the
  // bare base path. Tests change single fields by key.
  Fields form(std::string name, std::string schedule = "") {
    return {{"name", std::move(name)},           {"mode", ""},
            {"schedule", std::move(schedule)},   {"enabled", "1"},
            {"src_connection_id", "src"},        {"src_subpath", "/in"},
            {"dst_connection_id", "win"},        {"dst_subpath", ""},
            {"filter_include", " *.csv "},       {"filter_exclude", "*.tmp"},
            {"filter_date_after", "2026-01-01"}, {"filter_date_before", ""}};
  }

  // Returns a value, so it can't use the ASSERT macros, which need a void function. An empty list
  // is recorded as a failure and yields a blank pair instead of calling front() on nothing.
  database::queries::TransferPair onlyPair() {
    auto pairs = q().ListTransferPairs(base::Context::background());
    EXPECT_TRUE(pairs);
    EXPECT_EQ(pairs->size(), 1u);
    return pairs->empty() ? database::queries::TransferPair{} : pairs->front();
  }
};

TEST_F(PairPages, CreateStoresFullPathsAndDefaults) {
  // The name and schedule carry outer spaces so the checks below can show that both are trimmed
  // before they are stored.
  auto a = postForm("/pairs/new", form(" Nightly ", " 0 2 * * * "));
  ASSERT_EQ(a.status, 303) << a.body;
  EXPECT_EQ(a.location, "/pairs");
  auto p = onlyPair();
  EXPECT_EQ(p.Name, "Nightly");
  // A UUID in its usual text form has 36 characters: 32 hex digits and 4 hyphens.
  EXPECT_EQ(p.ID.size(), 36u);
  // The form sent an empty mode, which is stored as copy.
  EXPECT_EQ(p.Mode, "copy");
  EXPECT_EQ(p.Schedule, "0 2 * * *");
  EXPECT_EQ(p.ScheduleEnabled, 1);
  EXPECT_EQ(p.Enabled, 1);
  EXPECT_EQ(p.SrcConnectionID, "src");
  // The form sends only connection IDs; the protocol on the pair comes from the chosen connection.
  EXPECT_EQ(p.SrcProtocol, "local");
  // Base "/data/" and subpath "/in" join with a single slash, and the leading slash doesn't make
  // the subpath absolute.
  EXPECT_EQ(p.SrcPath, "/data/in");
  EXPECT_EQ(p.DstProtocol, "smb");
  // An empty subpath gives the base itself, with its backslashes kept and no separator added.
  EXPECT_EQ(p.DstPath, "C:\\data");
  EXPECT_EQ(p.FilterInclude, "*.csv");
  EXPECT_EQ(p.FilterDateAfter, "2026-01-01");

  ASSERT_EQ(audits_.size(), 1u);
  EXPECT_EQ(audits_[0].resource, "pair");
  // The audit entry must carry the ID generated during the request, which the form never
  // contained.
  EXPECT_EQ(audits_[0].resourceId, p.ID);
  EXPECT_EQ(audits_[0].entityName, "Nightly");
  EXPECT_EQ(audits_[0].action, "create");
  EXPECT_EQ(audits_[0].detail, "Created job");
  auto events = drainEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Message, "Job 'Nightly' created");
}

TEST_F(PairPages, RefusedSaves) {
  struct Case {
    const char* name;
    std::string target;
    Fields change;
    int status;
    std::string text;
  };
  // Two kinds of refusal are covered: a missing connection answers 400 in plain text, everything
  // else answers 422 with the form shown again. The ghost edits with a bad mode, path or date
  // expect those messages, so the input checks must come before the missing pair is noticed. Mode
  // names are case-sensitive, as "Copy" shows. The NUL cases pass an explicit length, since a
  // plain literal would end at the NUL. The date limits are the whole days that fit a signed
  // 64-bit count of nanoseconds from 1970.
  for (const Case& c : std::vector<Case>{
           {"no source",
            "/pairs/new",
            {{"src_connection_id", "gone"}},
            400,
            "Source connection not found\n"},
           {"no destination",
            "/pairs/new",
            {{"dst_connection_id", ""}},
            400,
            "Destination connection not found\n"},
           {"source leaves its base",
            "/pairs/new",
            {{"src_subpath", "../etc"}},
            422,
            "Path must stay inside the connection&apos;s base path"},
           {"destination leaves its base",
            "/pairs/new",
            {{"dst_subpath", "a/../../x"}},
            422,
            "Path must stay inside the connection&apos;s base path"},
           {"unknown mode",
            "/pairs/new",
            {{"mode", "mirror"}},
            422,
            "Unknown transfer mode: mirror"},
           {"unknown mode on edit",
            "/pairs/ghost/edit",
            {{"mode", "Copy"}},
            422,
            "Unknown transfer mode: Copy"},
           {"source holds a NUL",
            "/pairs/new",
            {{"src_subpath", std::string("in\0x", 4)}},
            422,
            "Path must stay inside the connection&apos;s base path"},
           {"destination holds a NUL",
            "/pairs/new",
            {{"dst_subpath", std::string("\0", 1)}},
            422,
            "Path must stay inside the connection&apos;s base path"},
           {"source holds a line break",
            "/pairs/new",
            {{"src_subpath", "in\r\nDELE victim.txt"}},
            422,
            "Path must stay inside the connection&apos;s base path"},
           {"destination holds a line break",
            "/pairs/ghost/edit",
            {{"dst_subpath", "out\nx"}},
            422,
            "Path must stay inside the connection&apos;s base path"},
           {"after-date beyond the clock",
            "/pairs/new",
            {{"filter_date_after", "2300-01-01"}},
            422,
            "Modified After must be a date from 1677-09-22 to 2262-04-11"},
           {"before-date beyond the clock on edit",
            "/pairs/ghost/edit",
            {{"filter_date_before", "9999-12-31"}},
            422,
            "Modified Before must be a date from 1677-09-22 to 2262-04-11"},
           {"unknown pair", "/pairs/ghost/edit", {}, 422, "Failed to update job: "},
       }) {
    SCOPED_TRACE(c.name);
    Fields f = form("J", "7 */3 * * *");
    // Only keys already in the form are overwritten; a misspelt key in a case would change nothing
    // and leave the form valid. The last case has no changes, so only its target is at fault.
    for (const auto& [k, v] : c.change)
      for (auto& field : f)
        if (field.first == k) field.second = v;
    auto a = postForm(c.target, f);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(a.body, c.text);
      EXPECT_EQ(a.contentType, "text/plain; charset=utf-8");
    } else {
      EXPECT_TRUE(contains(a, c.text));
      // The re-rendered form keeps the schedule and still offers every hour and day.
      EXPECT_TRUE(contains(a, R"(name="schedule" id="schedule" value="7 */3 * * *")"));
      EXPECT_TRUE(contains(a, R"(<option value="23">23</option>)"));
      EXPECT_TRUE(contains(a, R"(<option value="28">28</option>)"));
      EXPECT_TRUE(contains(a, R"(<option value="src" selected>Source (local)</option>)"));
      // The disabled connection must not be offered as a choice, even when the form is shown again
      // after an error.
      EXPECT_TRUE(lacks(a, "Off (local)"));
      // The filter was sent as " *.csv ", so the form comes back with the trimmed text rather than
      // the raw input.
      EXPECT_TRUE(contains(a, R"(value="*.csv")"));
    }
  }
  // Checked once after the loop: no case may have left a pair or an audit entry behind.
  EXPECT_TRUE(q().ListTransferPairs(base::Context::background())->empty());
  EXPECT_TRUE(audits_.empty());
}

TEST_F(PairPages, EditShowsSubpathsBelowTheCurrentBase) {
  ASSERT_EQ(postForm("/pairs/new", form("J")).status, 303);
  auto p = onlyPair();
  // The path is set directly in the database because the form sent an empty destination subpath.
  // C++ unescapes the literal, so SQL receives C:\data\in, which lies one level below the base of
  // win.
  ASSERT_TRUE(db_->execScript(base::Context::background(),
                              "UPDATE transfer_pairs SET dst_path = 'C:\\data\\in'"));
  auto a = get("/pairs/" + p.ID + "/edit");
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(contains(a, "Edit Job"));
  // The stored "/data/in" is cut back to "in", without the slash that was typed, so saving the
  // form unchanged joins to the same path.
  EXPECT_TRUE(contains(a, R"(name="src_subpath" value="in")"));
  EXPECT_TRUE(contains(a, R"(name="dst_subpath" value="in")"));
  EXPECT_TRUE(contains(a, R"(<option value="copy" data-description="Copy new/changed files)"));
  EXPECT_TRUE(contains(a, "Update Job"));

  // A path outside the base, or a side whose connection is gone, shows the whole path.
  ASSERT_TRUE(db_->execScript(base::Context::background(),
                              "UPDATE transfer_pairs SET src_path = '/elsewhere/x', "
                              "dst_connection_id = 'gone', dst_path = '/kept/whole'"));
  a = get("/pairs/" + p.ID + "/edit");
  EXPECT_TRUE(contains(a, R"(name="src_subpath" value="/elsewhere/x")"));
  EXPECT_TRUE(contains(a, R"(name="dst_subpath" value="/kept/whole")"));

  // Opening the edit page of an unknown pair goes back to the list, whereas posting to it answers
  // 422 and toggling its schedule answers 404.
  auto gone = get("/pairs/ghost/edit");
  EXPECT_EQ(gone.status, 303);
  EXPECT_EQ(gone.location, "/pairs");
}

TEST_F(PairPages, UpdateKeepsTheScheduleSwitch) {
  ASSERT_EQ(postForm("/pairs/new", form("J", "*/5 * * * *")).status, 303);
  auto p = onlyPair();
  // Creation leaves the switch at 1, so one toggle turns it off. The edit that follows must not
  // turn it on again, even though it brings a new schedule.
  ASSERT_EQ(postForm("/pairs/" + p.ID + "/schedule/toggle", {}).status, 303);
  // Drops the events so far, so that the final check sees only what the update itself sends, which
  // must be nothing.
  drainEvents();
  Fields f = form("Renamed", "0 6 * * 1,0");
  for (auto& field : f)
    if (field.first == "mode") field.second = "sync_mirror";
  auto a = postForm("/pairs/" + p.ID + "/edit", f);
  ASSERT_EQ(a.status, 303);
  auto after = onlyPair();
  EXPECT_EQ(after.Name, "Renamed");
  EXPECT_EQ(after.Mode, "sync_mirror");
  // The day list is kept in the order sent, "1,0", and not sorted.
  EXPECT_EQ(after.Schedule, "0 6 * * 1,0");
  EXPECT_EQ(after.ScheduleEnabled, 0);
  EXPECT_EQ(audits_.back().action, "update");
  EXPECT_EQ(audits_.back().detail, "Updated job");
  EXPECT_TRUE(drainEvents().empty());
}

TEST_F(PairPages, ScheduleSwitchesAndList) {
  ASSERT_EQ(postForm("/pairs/new", form("Manual")).status, 303);
  auto list = get("/pairs");
  ASSERT_EQ(list.status, 200);
  EXPECT_TRUE(contains(list, "Manual"));
  // The bulk buttons appear only once some pair has a schedule; the pair made so far has none.
  EXPECT_TRUE(lacks(list, "Disable All Schedules"));

  ASSERT_EQ(postForm("/pairs/new", form("Timed", "*/15 * * * *")).status, 303);
  list = get("/pairs");
  EXPECT_TRUE(contains(list, "Disable All Schedules"));
  EXPECT_TRUE(contains(list, "Enable All Schedules"));
  // The expected text comes from DescribeCron itself, so rewording the description doesn't break
  // this test, but a list that stops showing it does.
  EXPECT_TRUE(contains(list, scheduler::DescribeCron("*/15 * * * *")));
  EXPECT_TRUE(contains(list, ">Active</span> <button"));

  EXPECT_EQ(postForm("/pairs/schedules/disable-all", {}).location, "/pairs");
  auto pairs = *q().ListTransferPairs(base::Context::background());
  // The bulk switch skips pairs without a schedule, so Manual stays at 1 while Timed drops to 0.
  for (const auto& p : pairs)
    EXPECT_EQ(p.ScheduleEnabled, p.Name == "Manual" ? 1 : 0) << p.Name;
  EXPECT_TRUE(contains(get("/pairs"), ">Paused</span>"));

  EXPECT_EQ(postForm("/pairs/schedules/enable-all", {}).location, "/pairs");
  auto enabled = *q().ListTransferPairs(base::Context::background());
  for (const auto& p : enabled)
    EXPECT_EQ(p.ScheduleEnabled, 1) << p.Name;

  // Found by name, so the test doesn't depend on list order. This snapshot predates enable-all,
  // but only the ID is taken from it; the toggle then moves the stored 1 to 0.
  const auto& timed = pairs[0].Name == "Timed" ? pairs[0] : pairs[1];
  EXPECT_EQ(postForm("/pairs/" + timed.ID + "/schedule/toggle", {}).status, 303);
  EXPECT_EQ(q().GetTransferPair(base::Context::background(), timed.ID)->ScheduleEnabled, 0);
  auto missing = postForm("/pairs/ghost/schedule/toggle", {});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Job not found\n");
  EXPECT_EQ(audits_.size(), 2u);  // the two creates; switches write none
}

TEST_F(PairPages, TitlesNameTheListAndFormPages) {
  ASSERT_EQ(postForm("/pairs/new", form("Titled")).status, 303);
  const std::string pair = onlyPair().ID;
  // The connection pages are checked along with the job pages. The edit path for connections uses
  // src from the fixture, while the one for jobs needs the ID generated above.
  const std::pair<std::string, std::string> pages[] = {
      {"/pairs", "Jobs"},
      {"/pairs/new", "New Job"},
      {"/pairs/" + pair + "/edit", "Edit Job"},
      {"/connections", "Connections"},
      {"/connections/new", "New Connection"},
      {"/connections/src/edit", "Edit Connection"},
  };
  for (const auto& [path, title] : pages) {
    auto page = get(path);
    EXPECT_EQ(page.status, 200) << path;
    EXPECT_TRUE(contains(page, "<title>" + title + " \u2014 Varnel Handler</title>")) << path;
  }
}

// Reads the mode labels out of the rendered form and looks for each in the help text, so renaming
// a mode in one place without the other fails.
TEST_F(PairPages, TheJobsHelpNamesTheModesAsTheFormDoes) {
  auto page = get("/pairs/new");
  ASSERT_EQ(page.status, 200);
  // Only mode options carry a data-description, which keeps the connection, hour and day options
  // out. Group 1 is the optional selected mark and group 2 the visible label.
  const std::regex option(
      R"re(<option value="[a-z_]+" data-description="[^"]*"( selected)?>([^<]+)</option>)re");
  std::vector<std::string> labels;
  for (std::sregex_iterator it(page.body.begin(), page.body.end(), option), end; it != end; ++it)
    labels.push_back((*it)[2]);
  // Without this count, markup that no longer fits the pattern would give no labels and the loop
  // below would pass without checking anything.
  ASSERT_EQ(labels.size(), 6u);
  const auto& help = help::Pages().at("pairs");
  std::string text;
  for (const auto& s : help.Sections)
    text += s.Body + "\n";
  for (const auto& label : labels)
    EXPECT_THAT(text, ::testing::HasSubstr(label));
}

TEST_F(PairPages, Delete) {
  ASSERT_EQ(postForm("/pairs/new", form("Gone")).status, 303);
  auto p = onlyPair();
  drainEvents();
  auto a = postForm("/pairs/" + p.ID + "/delete", {});
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(a.location, "/pairs");
  EXPECT_TRUE(q().ListTransferPairs(base::Context::background())->empty());
  EXPECT_EQ(audits_.back().action, "delete");
  // The delete entry identifies the pair by ID alone and leaves the name empty; the event text has
  // no name either.
  EXPECT_EQ(audits_.back().entityName, "");
  EXPECT_EQ(audits_.back().detail, "Deleted job");
  auto events = drainEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Message, "Job deleted");
  EXPECT_TRUE(contains(get("/pairs"), "No jobs configured yet."));
}

TEST_F(PairPages, SideTestAnswerShapes) {
  struct Case {
    std::string body;
    int status;
    std::string answer;  // exact JSON, or a prefix of the error after "~"
  };
  // Malformed JSON and a field of the wrong type get the same 400. A path leaving the base or
  // holding control characters gets 422. An unknown connection is a result of the test itself, so
  // it answers 200 with an error status. The apostrophe is plain here, unlike in the HTML pages,
  // where it is escaped.
  for (const Case& c : std::vector<Case>{
           {"nope", 400, R"({"error":"Invalid request body","status":"error"})"},
           {R"({"connection_id":5})", 400, R"({"error":"Invalid request body","status":"error"})"},
           {R"({"subpath":"x"})", 400, R"({"error":"No connection selected","status":"error"})"},
           {R"({"connection_id":"key","subpath":"../../etc"})", 422,
            R"({"error":"Path must stay inside the connection's base path","status":"error"})"},
           {R"({"connection_id":"key","subpath":"in\u0000x"})", 422,
            R"({"error":"Path must stay inside the connection's base path","status":"error"})"},
           {R"({"connection_id":"key","subpath":"in\r\nDELE x"})", 422,
            R"({"error":"Path must stay inside the connection's base path","status":"error"})"},
           {R"({"connection_id":"ghost"})", 200, "~connection not found: "},
           {R"({"connection_id":"key","subpath":"in"})", 200,
            R"({"path":"/srv/in","status":"ok"})"},
       }) {
    SCOPED_TRACE(c.body);
    auto a = postJson("/api/pairs/test", c.body);
    EXPECT_EQ(a.status, c.status);
    if (c.answer.starts_with("~")) {
      EXPECT_EQ(a.json()["status"], "error");
      EXPECT_TRUE(a.json()["error"].get<std::string>().starts_with(c.answer.substr(1))) << a.body;
    } else {
      EXPECT_EQ(a.body, c.answer + "\n");
    }
  }
  // Key authentication uses the stored key.
  ASSERT_FALSE(sftp_->tested().empty());
  EXPECT_EQ(sftp_->tested().back().SSHKey, "stored-key");
  EXPECT_EQ(sftp_->tested().back().AuthMethod, "ssh_key");

  // From here the fake connection fails, and its message must reach the JSON answer unchanged.
  sftp_->failWith("permission denied");
  EXPECT_EQ(postJson("/api/pairs/test", R"({"connection_id":"key"})").body,
            R"({"error":"permission denied","status":"error"})"
            "\n");
}

}  // namespace
}  // namespace varnel::server
