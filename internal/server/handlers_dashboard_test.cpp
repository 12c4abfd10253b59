/*
 * Checks the dashboard through a running test server and the event stream both over the wire and
 * by calling its handler directly. Direct calls give the handler a recording sink and short
 * keep-alive times, and run it on a second thread because it returns only when the stream ends.
 * Raw connections are used where the bytes and the end of a response matter. Tests wait for the
 * opening comment before they publish or end a session, since it shows that the handler has
 * already subscribed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "internal/auth/session.hpp"
#include "internal/server/handlers_dashboard.hpp"
#include "internal/server/job_pages_testing.hpp"

namespace varnel::server {
namespace {

using namespace testing;
using testing::Client;
using ::testing::HasSubstr;
using testing::kAdminPassword;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::TestServer;

// Creates the account but never signs in. Fragments and the stream get the same redirect as full
// pages, and so do the job routes.
TEST(Dashboard, SignedOutRequestsGoToLogin) {
  TestServer ts;
  ts.createAdmin();
  auto c = ts.client();
  for (const char* path : {"/dashboard", "/api/dashboard/stats", "/api/dashboard/jobs",
                           "/api/events", "/jobs/x", "/api/jobs/x/files"}) {
    auto r = c.get(path);
    EXPECT_EQ(r.status, 303) << path;
    EXPECT_EQ(r.header("Location"), "/login") << path;
  }
}

TEST(Dashboard, PageCountersAndJobTable) {
  TestServer ts;
  auto c = ts.signedIn();
  // The angle brackets in the name let the table check below prove that it is escaped.
  auto pair = makeLocalPair(ts, "Nightly <db>");
  // 58 completed, one failed and one pending make 60 jobs: at 25 per page, two full pages and a
  // last one of 10.
  for (int i = 0; i < 58; ++i)
    makeJob(ts, pair.pairID, "COMPLETED");
  makeJob(ts, pair.pairID, "FAILED");
  makeJob(ts, pair.pairID, "PENDING");

  auto page = c.get("/dashboard");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("<span class=\"stat-label\">COMPLETED</span><span "
                                   "class=\"stat-value\">58</span>"));
  EXPECT_THAT(page.body, HasSubstr("Connecting..."));
  EXPECT_THAT(page.body, HasSubstr("Recent Jobs"));

  auto stats = c.get("/api/dashboard/stats");
  EXPECT_EQ(stats.status, 200);
  EXPECT_EQ(stats.header("Content-Type"), "text/html; charset=utf-8");
  // JOBS is 1, not 60, because that card counts transfer pairs, and the runs all belong to one
  // pair.
  for (const char* part : {"CONNECTIONS</span><span class=\"stat-value\">1<",
                           "JOBS</span><span class=\"stat-value\">1<",
                           "COMPLETED</span><span class=\"stat-value\">58<",
                           "FAILED</span><span class=\"stat-value\">1<", "filterJobs('FAILED')"})
    EXPECT_THAT(stats.body, HasSubstr(part));

  auto middle = c.get("/api/dashboard/jobs?page=2&per_page=25");
  EXPECT_EQ(middle.status, 200);
  EXPECT_EQ(middle.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(middle.body, HasSubstr("Showing 26\u201350 of 60"));
  EXPECT_THAT(middle.body, HasSubstr("Page 2 of 3 "));
  EXPECT_THAT(middle.body, HasSubstr("Nightly &lt;db&gt;"));
  // A page past the end shows the last one, never a range beyond the total.
  for (const char* past : {"4", "9223372036854775807"}) {
    // The second value is the largest signed 64-bit number, which would overflow if multiplied by
    // the page size before being capped.
    auto r = c.get(std::string("/api/dashboard/jobs?per_page=25&page=") + past);
    EXPECT_THAT(r.body, HasSubstr("Showing 51\u201360 of 60")) << past;
    EXPECT_THAT(r.body, HasSubstr("Page 3 of 3 ")) << past;
  }
  // The last page follows from the filtered total: one failed job gives one page, so page 7
  // becomes 1.
  EXPECT_THAT(c.get("/api/dashboard/jobs?filter=FAILED&page=7").body,
              HasSubstr("Showing 1\u20131 of 1"));

  // Only the four upper-case state words filter.
  for (const char* ignored : {"running", "PENDING"}) {
    // "Showing: " with the colon belongs to a filtered table, unlike the "Showing 1" of the range.
    // A pending job exists, yet its state is no filter word, so the full 60 are listed.
    auto r = c.get(std::string("/api/dashboard/jobs?filter=") + ignored);
    EXPECT_THAT(r.body, Not(HasSubstr("Showing: "))) << ignored;
    EXPECT_THAT(r.body, HasSubstr("of 60")) << ignored;
  }
  // A page size that is not a number falls back to a usable one instead of failing the request.
  auto failed = c.get("/api/dashboard/jobs?filter=FAILED&per_page=abc");
  EXPECT_THAT(failed.body, HasSubstr("jobs (1 total)"));
  EXPECT_THAT(failed.body, HasSubstr("Showing 1\u20131 of 1"));
  // A valid filter without matches replaces the whole table with this message, hence the exact
  // comparison.
  EXPECT_EQ(c.get("/api/dashboard/jobs?filter=CANCELLED").body,
            "<p style=\"color: var(--muted);\">No CANCELLED jobs found.</p>");
}

// Records what a streamed response sends, for a handler called directly.
class RecordingSink : public http::StreamSink {
 public:
  base::Status begin(const http::Response& r) override {
    std::lock_guard lock(mu_);
    status_ = r.status;
    type_ = r.headers.get("Content-Type");
    return {};
  }
  base::Status send(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return {};
  }
  // Returns a copy, so the test can search it unlocked while the handler's thread keeps appending.
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  int status() const {
    std::lock_guard lock(mu_);
    return status_;
  }
  std::string type() const {
    std::lock_guard lock(mu_);
    return type_;
  }

 private:
  mutable std::mutex mu_;
  int status_ = 0;
  std::string type_;
  std::string text_;
};

// Moves on by one character after a match, so overlapping ones count too: "aa" occurs twice in
// "aaa".
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

TEST(EventStream, KeepAliveEventsAndTheEnd) {
  HandlerEnv env;
  env.bus = std::make_shared<events::Bus>();
  // Ticks fall due at 30, 60 and 90 ms, so the three keep-alives awaited below arrive quickly.
  env.keepAlive = std::chrono::milliseconds(30);
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  http::Request req;
  req.ctx = ctx;
  http::Response resp;
  RecordingSink sink;
  resp.attachSink(&sink);
  // The lambda refers to the locals above. Declared after them, the future is destroyed first, and
  // its destructor waits for the thread.
  auto done = std::async(std::launch::async, [&] { handleSSE(env, req, resp); });

  ASSERT_TRUE(waitFor([&] { return occurrences(sink.text(), ": keepalive\n\n") >= 3; }));
  EXPECT_EQ(sink.status(), 200);
  EXPECT_EQ(sink.type(), "text/event-stream");
  // no-cache keeps caches from reusing the answer, and X-Accel-Buffering tells nginx to pass
  // events on without collecting them.
  EXPECT_EQ(resp.headers.get("Cache-Control"), "no-cache");
  EXPECT_EQ(resp.headers.get("X-Accel-Buffering"), "no");
  EXPECT_TRUE(sink.text().starts_with(": connected\n\n"));

  env.bus->Publish(events::Event{.Type = "job_started",
                                 .Message = "",
                                 .Data = {{"pair_name", "A <b> & c"}, {"job_id", "j1"}},
                                 .Time = {}});
  ASSERT_TRUE(waitFor([&] { return sink.text().find("event: job_started") != std::string::npos; }));
  const std::string text = sink.text();
  // Cuts out one event, from its first line through the closing blank line, because keep-alive
  // comments surround it.
  auto at = text.find("event: job_started\n");
  auto end = text.find("\n\n", at);
  EXPECT_THAT(text.substr(at, end + 2 - at),
              MatchesRegex("event: job_started\ndata: \\{\"type\":\"job_started\",\"message\":\"\","
                           "\"data\":\\{\"job_id\":\"j1\",\"pair_name\":\"A \\\\u003cb\\\\u003e "
                           "\\\\u0026 c\"\\},\"time\":\"[-0-9T:.+Z]+\"\\}\n\n"));

  // Plays the client going away: the handler's wait derives from this context and wakes up.
  cancel();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// With no sink attached the stream cannot open, so the handler returns at once and needs no second
// thread.
TEST(EventStream, WithoutStreamingItIsAnError) {
  HandlerEnv env;
  env.bus = std::make_shared<events::Bus>();
  http::Request req;
  http::Response resp;
  handleSSE(env, req, resp);
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.body, "SSE not supported\n");
}

TEST(EventStream, ShutdownEndsOpenStreams) {
  TestServer ts;
  auto c = ts.signedIn();
  RawConn a(ts.port()), b(ts.port());
  a.sendRequest(c, "GET", "/api/events");
  b.sendRequest(c, "GET", "/api/events");
  // Both streams must be subscribed before the event is published, or they could miss it.
  ASSERT_TRUE(a.readUntil(": connected"));
  ASSERT_TRUE(b.readUntil(": connected"));
  EXPECT_THAT(a.received(), HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(a.received(), HasSubstr("Content-Type: text/event-stream"));

  ts.server().eventBus()->Publish(events::Event{
      .Type = "stats_updated", .Message = "Connection deleted", .Data = {}, .Time = {}});
  ASSERT_TRUE(a.readUntil("\"message\":\"Connection deleted\""));
  // Empty event data is left out of the JSON. The quotes matter: the stream's own "data:" line has
  // none and is still there.
  EXPECT_THAT(a.received(), Not(HasSubstr("\"data\":")));

  // Two streams are open, and the 10-second limit is shorter than their keep-alive interval, so
  // shutdown has to wake them itself.
  auto stopped = std::async(std::launch::async,
                            [&] { return ts.server().Shutdown(base::Context::background()); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(a.readToEnd());
  EXPECT_TRUE(b.readToEnd());
}

// The end of a chunked answer: the stream is over for the client.
constexpr const char* kStreamEnd = "\r\n0\r\n\r\n";

TEST(EventStream, LogoutAndPasswordChangeEndOpenStreamsAtOnce) {
  TestServer ts;
  // Three separate sessions of the same user, each with its own stream, so that ending one can be
  // told apart from ending all.
  auto first = ts.signedIn();
  auto second = ts.signedIn();
  auto third = ts.signedIn();
  RawConn a(ts.port()), b(ts.port()), c(ts.port());
  a.sendRequest(first, "GET", "/api/events");
  b.sendRequest(second, "GET", "/api/events");
  c.sendRequest(third, "GET", "/api/events");
  for (RawConn* conn : {&a, &b, &c})
    ASSERT_TRUE(conn->readUntil(": connected"));

  // Logout ends that session's stream long before the 30-second keep-alive; the others stay.
  EXPECT_EQ(first.postForm("/logout", {}).status, 303);
  EXPECT_TRUE(a.readUntil(kStreamEnd, std::chrono::seconds(5)));
  EXPECT_FALSE(b.readUntil(kStreamEnd, std::chrono::milliseconds(300)));

  // A password change ends every session of the user, and so their streams.
  auto changed = second.postForm("/settings/password", {{"current_password", kAdminPassword},
                                                        {"new_password", "Changed123"},
                                                        {"confirm_password", "Changed123"}});
  EXPECT_EQ(changed.status, 303);
  EXPECT_EQ(changed.header("Location"), "/login");
  // The session that made the change ends as well, and the third one ends without having sent
  // anything.
  EXPECT_TRUE(b.readUntil(kStreamEnd, std::chrono::seconds(5)));
  EXPECT_TRUE(c.readUntil(kStreamEnd, std::chrono::seconds(5)));
  // Reconnecting is refused: the sessions are gone.
  EXPECT_EQ(third.get("/api/events").status, 303);
}

// Expiry, unlike logout, is no action that notifies the stream; the handler finds out when it
// checks the session at a keep-alive tick.
TEST(EventStream, EndsAtTheKeepAliveOnceItsSessionExpired) {
  TestServer ts;
  ts.createAdmin();
  std::string userID;
  // The user's id is needed to create a session directly, with a lifetime of one second.
  ASSERT_TRUE(ts.db()->queryOne(base::Context::background(), "SELECT id FROM users", {},
                                [&](const database::Row& row) -> base::Status {
                                  userID = row.getText(0);
                                  return {};
                                }));
  auto session =
      auth::CreateSession(*ts.db(), userID, "127.0.0.1:1", "test", std::chrono::seconds(1));
  ASSERT_TRUE(session);
  // Taken from the running server for its session check; only the interval is changed. At 100 ms
  // the stream should end shortly after the first second, well within the limit below.
  HandlerEnv env = handlerEnv(ts.server());
  env.keepAlive = std::chrono::milliseconds(100);
  http::Request req;
  // The direct call passes no sign-in step, so the session is placed in the request by hand.
  req.values["session"] = *session;
  http::Response resp;
  RecordingSink sink;
  resp.attachSink(&sink);
  auto done = std::async(std::launch::async, [&] { handleSSE(env, req, resp); });
  // Nothing cancels the request: the stream ends by itself once the session has expired.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(sink.text().starts_with(": connected\n\n"));
  // The request's context is untouched, which rules out a disconnect as the reason for the end.
  EXPECT_FALSE(req.ctx.done());
}

}  // namespace
}  // namespace varnel::server
