/*
 * Tests the whole server over real connections. TestServer runs one inside the test process and
 * Client sends it requests; several tests also call New on the same database, to see what a start
 * reads, writes or refuses. RawConn serves where a test must control the bytes sent or the number
 * of open connections. The cases run from headers and routing through stored settings, interrupted
 * work and shutdown to limits on uploads, paging and connections.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/database/queries/queries.hpp"
#include "internal/server/job_pages_testing.hpp"
#include "internal/server/server_testing.hpp"
#include "internal/testing/log_capture.hpp"
#include "internal/testing/temp_dir.hpp"

namespace varnel::server {
namespace {

using testing::Client;
using testing::TestServer;

void expectSecurityHeaders(const testing::Reply& r) {
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.header("Referrer-Policy"), "strict-origin-when-cross-origin");
  EXPECT_EQ(r.header("Permissions-Policy"), "camera=(), microphone=(), geolocation=()");
  // Only the presence of a policy is checked, since an absent header reads as empty text.
  EXPECT_NE(r.header("Content-Security-Policy"), "");
  // Plain HTTP: no HSTS.
  EXPECT_EQ(r.header("Strict-Transport-Security"), "");
}

TEST(Server, HealthNeedsNothingAndCarriesTheSecurityHeaders) {
  TestServer ts;
  auto r = ts.client().get("/api/health");
  EXPECT_EQ(r.status, 200);
  // The newline at the end comes from the server's JSON encoding; handleHealth adds none.
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  expectSecurityHeaders(r);
}

TEST(Server, UnknownPathsMethodsAndStaticFiles) {
  TestServer ts;
  auto c = ts.client();
  auto missing = c.get("/no/such/page");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  // Filters on the root router also run when no route matches.
  expectSecurityHeaders(missing);

  // The client is signed out and sends no token, yet gets neither a redirect to login nor a 403: a
  // wrong method is settled before the group filters run.
  auto put = c.request("PUT", "/audit");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body, "");
  EXPECT_NE(put.header("Allow").find("GET"), std::string::npos);

  auto htmx = c.get("/static/js/htmx.min.js");
  EXPECT_EQ(htmx.status, 200);
  EXPECT_TRUE(htmx.header("Content-Type").starts_with("text/javascript"));
  // A floor on the size tells the real script from a short error text.
  EXPECT_GT(htmx.body.size(), 10000u);
  EXPECT_EQ(c.get("/static/none.png").status, 404);
}

// On Linux the whole 127 block is loopback, so a listener bound to every interface would accept
// the second address too.
TEST(Server, ListensOnlyOnTheConfiguredHost) {
  TestServer ts;
  auto reachable = [&](const char* ip) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &addr.sin_addr);
    addr.sin_port = htons(static_cast<unsigned short>(ts.port()));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  };
  // Shows that the helper and the port work, without which the refusal below would prove nothing.
  EXPECT_TRUE(reachable("127.0.0.1"));
  // Another address of this machine is not served: server.host is 127.0.0.1.
  EXPECT_FALSE(reachable("127.0.0.2"));
}

TEST(Server, CsrfIsCheckedBeforeTheSession) {
  TestServer ts;
  auto c = ts.client();
  for (const char* path : {"/logout", "/setup", "/login"}) {
    // Sent with neither cookie nor token: a 403 instead of a 303 to the login page shows that the
    // CSRF filter answered first.
    auto r = c.request("POST", path, "x=1", {"Content-Type: application/x-www-form-urlencoded"});
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.body, "Forbidden — missing CSRF token\n") << path;
    EXPECT_TRUE(r.header("Content-Type").starts_with("text/plain")) << path;
  }
}

TEST(Server, SignedInRoutesRedirectToLogin) {
  TestServer ts;
  auto c = ts.client();
  // On an empty database "/" ends on the setup page by way of the login page.
  auto root = c.get("/");
  EXPECT_EQ(root.status, 303);
  EXPECT_EQ(root.header("Location"), "/login");
  auto login = c.get("/login");
  EXPECT_EQ(login.status, 303);
  EXPECT_EQ(login.header("Location"), "/setup");

  // A session the database does not know is treated like none at all, and its cookie is taken back
  // as well.
  c.setCookie("varnel_session", std::string(64, 'a'));
  auto stale = c.get("/api/audit");
  EXPECT_EQ(stale.status, 303);
  EXPECT_EQ(stale.header("Location"), "/login");
  // Max-Age=0 makes the browser drop the cookie, so the dead session is not sent again.
  EXPECT_NE(stale.setCookie("varnel_session").find("Max-Age=0"), std::string::npos);

  auto in = ts.signedIn();
  auto signedRoot = in.get("/");
  EXPECT_EQ(signedRoot.status, 303);
  EXPECT_EQ(signedRoot.header("Location"), "/dashboard");
}

TEST(Server, CredentialKeyIsMadeOnceAndKeptAfterwards) {
  std::string dir;
  std::string first;
  {
    TestServer ts;
    first = ts.server().credentialKey();
    EXPECT_EQ(first.size(), 64u);
    auto stored = ts.server().queries().GetSetting(base::Context::background(), "encryption_key");
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, first);
    // A second server over the same database reads the same key.
    config::Config cfg = ts.server().cfg();
    // This start finds the stored row in initCredentialKey and so never reaches GenerateKey.
    auto again = New(cfg, ts.db());
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ((*again)->credentialKey(), first);
    (void)(*again)->Shutdown(base::Context::background());
  }
}

TEST(Server, UnreadableKeyFailsInsteadOfReplacingIt) {
  TestServer ts;
  // Without the table the read fails with something other than NoRows, the one error that lets
  // initCredentialKey make a key. New returns there, before any background service is started.
  ASSERT_TRUE(ts.db()->exec(base::Context::background(), "DROP TABLE settings"));
  auto s = New(ts.server().cfg(), ts.db());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("initializing encryption key: "))
      << s.error().message();
}

TEST(Server, StoredPrioritySettingsAreTakenOnlyInRange) {
  // The stored texts, then the values expected after the start. 80 and 7 are the configured
  // values, which stay when a text is out of range or no number: 59 and 101 lie just outside 60 to
  // 100, and " 70" fails for its leading space. A cap of 0 is accepted, -1 is not.
  struct Case {
    const char* ratio;
    const char* cap;
    int wantRatio;
    int wantCap;
  } cases[] = {{"59", "-1", 80, 7}, {"101", "0", 80, 0}, {"abc", "12", 80, 12},
               {"60", "x", 60, 7},  {"100", "", 100, 7}, {" 70", "5", 80, 5}};
  TestServer ts;
  for (const auto& c : cases) {
    auto q = database::queries::New(ts.db());
    const auto& bg = base::Context::background();
    // The upsert overwrites the row of the round before, so one database serves all cases. Ratio
    // and cap are judged apart: with "101" and "0" the ratio stays 80 while the cap becomes 0.
    ASSERT_TRUE(q.UpsertSetting(bg, {"priority_ratio", c.ratio}));
    ASSERT_TRUE(q.UpsertSetting(bg, {"max_bandwidth_mbps", c.cap}));
    // A copy, so the changes below do not reach the server already running.
    config::Config cfg = ts.server().cfg();
    cfg.Transfer.PriorityRatio = 80;
    cfg.Transfer.MaxBandwidthMBps = 7;
    // No duration either, so each round also checks the fall back to 24 hours.
    cfg.Security.SessionLifetime = "soon";
    auto s = New(cfg, ts.db());
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->cfg().Transfer.PriorityRatio, c.wantRatio) << c.ratio;
    EXPECT_EQ((*s)->cfg().Transfer.MaxBandwidthMBps, c.wantCap) << c.cap;
    EXPECT_EQ((*s)->sessionLifetime(), std::chrono::hours(24));
    (void)(*s)->Shutdown(base::Context::background());
  }
}

// A lifetime of zero or less would end each session as it begins: it is taken as no
// duration, with a warning, and sign-in leads to the dashboard.
TEST(Server, ASessionLifetimeOfZeroOrLessIsTwentyFourHours) {
  // The cast to whole seconds turns 500ms into 0, which is refused like 0s; 90m becomes 5400
  // seconds and passes without a warning.
  struct Case {
    const char* text;
    std::chrono::seconds lifetime;
    bool warned;
  } cases[] = {
      {"-5m", std::chrono::hours(24), true},
      {"0s", std::chrono::hours(24), true},
      {"500ms", std::chrono::hours(24), true},  // under the second sessions are counted in
      {"90m", std::chrono::minutes(90), false},
  };
  TestServer ts;
  for (const auto& c : cases) {
    // Made anew in each round, so a warning from an earlier case is not counted.
    varnel::testing::LogCapture logs;
    config::Config cfg = ts.server().cfg();
    cfg.Security.SessionLifetime = c.text;
    auto s = New(cfg, ts.db());
    ASSERT_TRUE(s) << c.text;
    EXPECT_EQ((*s)->sessionLifetime(), c.lifetime) << c.text;
    EXPECT_EQ(logs.with("Invalid session_lifetime, defaulting to 24h").size(), c.warned ? 1u : 0u)
        << c.text;
    (void)(*s)->Shutdown(base::Context::background());
  }
  // The loop only reads the lifetime back; here a real sign-in depends on it.
  TestServer negative([](config::Config& cfg) { cfg.Security.SessionLifetime = "-5m"; });
  auto c = negative.signedIn();
  EXPECT_EQ(c.get("/dashboard").status, 200);
}

// A data folder of its own with one job the last run left unfinished, and a second
// connection that can hold the database's write lock as another process would.
class InterruptedAtStart : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = database::Open(dir_.string() + "/varnel.db");
    ASSERT_TRUE(db);
    db_ = *db;
    ASSERT_TRUE(database::Migrate(db_));
    database::queries::Queries qs(db_);
    auto pair = testing::makeLocalPair(qs, dir_.string());
    // Left in the state CreateJob gives it, PENDING, which counts as unfinished at the next start.
    ASSERT_TRUE(qs.CreateJob(ctx_, {.ID = "left", .PairID = pair.pairID}));
    // As on a server that ran before: its key is read, not written.
    ASSERT_TRUE(qs.UpsertSetting(ctx_, {"encryption_key", std::string(64, 'a')}));
    config::setDefaults(cfg_);
    cfg_.Server.Host = "127.0.0.1";
    // Port 0 lets the system choose a free one.
    cfg_.Server.Port = 0;
    cfg_.Database.Path = db_->path();
    cfg_.Transfer.TempDir = dir_.string() + "/tmp";
  }
  void TearDown() override {
    // Null when SetUp stopped at a failed open.
    if (db_) (void)db_->close();
  }
  // State and error code with a space between them. Without a code the space stays at the end,
  // hence "PENDING " below; a failed read returns its message, which then shows in the failed
  // comparison.
  std::string state() {
    auto job = database::queries::Queries(db_).GetJob(ctx_, "left");
    return job ? job->State + " " + job->ErrorCode : job.error().message();
  }
  std::int64_t busyTimeout() {
    std::int64_t ms = -1;
    (void)db_->queryOne(ctx_, "PRAGMA busy_timeout", {}, [&](const database::Row& row) {
      ms = row.getInt(0);
      return base::Status{};
    });
    return ms;
  }

  // Declared before db_ and so destroyed after it: the folder outlives the open database.
  varnel::testing::TempDir dir_{"varnel-interrupted"};
  base::Context ctx_ = base::Context::background();
  std::shared_ptr<database::Db> db_;
  config::Config cfg_;
};

// Another process's write lock held past the wait: no server is made (serve stops with the
// database's error), and the row stays for the next start to mark.
TEST_F(InterruptedAtStart, ALockHeldPastTheWaitStopsTheStartWithTheDatabasesError) {
  auto other = database::Open(db_->path());
  ASSERT_TRUE(other);
  // The open transaction keeps the write lock until the rollback below.
  auto lock = (*other)->begin(ctx_);
  ASSERT_TRUE(lock);
  // The wait is cut from 30 seconds to 100 ms to keep the test short. As the key is already
  // stored, the start needs no write before the marking, so the lock is met there and the error
  // carries that prefix.
  auto s = New(cfg_, db_, {.interruptedLockWait = std::chrono::milliseconds(100)});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "marking interrupted work: database is locked");
  EXPECT_EQ(state(), "PENDING ");
  // withBusyTimeout puts the connection's own 5000 ms back even when the marking failed.
  EXPECT_EQ(busyTimeout(), 5000);
  ASSERT_TRUE((*lock)->rollback());
  (void)(*other)->close();

  // The refused start gave up its lock file when its Server was destroyed, so this one can take it
  // and mark the job.
  s = New(cfg_, db_);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(state(), "FAILED INTERRUPTED");
  EXPECT_EQ(busyTimeout(), 5000);
  (void)(*s)->Shutdown(ctx_);
}

TEST(Server, ShutdownEndsTheStopContextAndJoinedWork) {
  TestServer ts;
  auto [parent, cancelParent] = base::withCancel(base::Context::background());
  // The registration must live as long as the context is used; the binding holds it to the end of
  // the test.
  auto [joined, reg1] = ts.server().joinStop(parent);
  EXPECT_FALSE(joined.done());
  // The background context never ends, so only the shutdown can end this one.
  auto [other, reg2] = ts.server().joinStop(base::Context::background());
  cancelParent();
  EXPECT_TRUE(joined.done());
  EXPECT_FALSE(other.done());
  // Shutdown calls stop_, which runs the cancel that joinStop registered on the stop context.
  ASSERT_TRUE(ts.server().Shutdown(base::Context::background()));
  EXPECT_TRUE(other.done());
  EXPECT_TRUE(ts.server().stopContext().done());
}

// A signed-out upload of 20 MB: the header, then the body in pieces until the server answers.
std::string uploadUnread(int port, const std::string& path) {
  testing::RawConn c(port);
  c.send("POST " + path +
         " HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: 20971520\r\n\r\n");
  static const std::string piece(64 << 10, 'v');
  // At most 320 pieces of 64 KB, the 20971520 bytes the header announces.
  for (std::size_t sent = 0; sent < (20u << 20); sent += piece.size()) {
    // A wait of zero only looks whether the answer has already come.
    if (c.readUntil("\r\n\r\n", std::chrono::milliseconds(0))) break;
    try {
      c.send(piece);
    } catch (const std::exception&) {
      // The server may close while the body is still under way, and the send then fails. That is
      // an expected end of the upload, not a failure of the test.
      break;
    }
  }
  // Leaving the loop through a failed send, or after the last piece, says nothing about the
  // answer, so it is awaited here.
  c.readUntil("\r\n\r\n");
  // The status line alone. If nothing came, find gives npos and the result is empty text, which
  // equals no expected line.
  return c.received().substr(0, c.received().find("\r\n"));
}

// The first two fields of statm are the total and the resident size, both in pages; the first is
// read only to get past it. If the file cannot be read, the result is 0.
std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST(Server, SignedOutLargePostsAre413WithoutTheBodyBeingRead) {
  TestServer ts;
  // With a user in the database the first-run redirect does not apply.
  ts.createAdmin();
  // Public pages, pages behind the sign-in and a path without a route: the size is refused before
  // any of these differences count.
  for (const char* path : {"/login", "/setup", "/logout", "/dashboard", "/api/browse/mkdir",
                           "/connections/new", "/api/jobs/clear", "/nothing-here"})
    EXPECT_EQ(uploadUnread(ts.port(), path), "HTTP/1.1 413 Payload Too Large") << path;
  // The backup import reads its larger body only after the session check, which refuses it.
  EXPECT_EQ(uploadUnread(ts.port(), "/api/backup/import"), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(ts.client().get("/api/health").status, 200);
}

// The address sanitizer maps a megabyte of shadow per thread stack it has run on, so its
// builds get a bound that still lies far below the 2 GB that reading the bodies would take.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kResidentLimit = std::size_t{1} << 30;
#else
// 150 MB for the whole process, which holds the server, the sampler and the hundred client
// threads.
constexpr std::size_t kResidentLimit = std::size_t{150} << 20;
#endif

TEST(Server, MemoryStaysLowWhileAHundredSignedOutClientsUpload) {
  TestServer ts;
  ts.createAdmin();
  std::atomic<bool> done{false};
  std::atomic<std::size_t> peak{residentBytes()};
  std::thread sampler([&] {
    while (!done) {
      // Only this thread writes peak once it runs, so the separate load and store lose no update.
      peak = std::max(peak.load(), residentBytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 100; ++i)
    clients.emplace_back([&, i] {
      // Odd clients post to a public page and even ones to a page behind the sign-in, 50 each.
      if (uploadUnread(ts.port(), i % 2 ? "/login" : "/dashboard") ==
          "HTTP/1.1 413 Payload Too Large")
        ++refused;
    });
  for (auto& t : clients)
    t.join();
  // Set only after every client is joined, so the sampling spans all the uploads.
  done = true;
  sampler.join();
  EXPECT_EQ(refused.load(), 100);
  EXPECT_LT(peak.load(), kResidentLimit) << "peak resident bytes";
}

TEST(Server, PagingParametersAreClampedBeforeAnyArithmetic) {
  TestServer ts;
  auto c = ts.signedIn();
  const std::vector<std::string> targets = {"/audit?page=",
                                            "/api/audit?limit=",
                                            "/api/audit?offset=",
                                            "/api/jobs/j1/files?page=",
                                            "/api/jobs/j1/files?per_page=",
                                            "/api/dashboard/jobs?page=",
                                            "/api/dashboard/jobs?per_page=",
                                            "/api/analytics/search?q=a&page=",
                                            "/api/analytics/search?q=a&per_page="};
  // The largest signed 64-bit number, one past it, the smallest, then -1, zero, NUL bytes, bytes
  // that are not UTF-8, and no value. Unclamped, page -1 at 50 rows a page would begin at (-1 - 1)
  // * 50 + 1 = -99.
  const std::vector<std::string> values = {"9223372036854775807",
                                           "9223372036854775808",
                                           "-9223372036854775808",
                                           "-1",
                                           "0",
                                           "1%00",
                                           "%00",
                                           "%FF%FE",
                                           "%C3%28",
                                           ""};
  for (const auto& target : targets)
    for (const auto& value : values) {
      auto r = c.get(target + value);
      SCOPED_TRACE(target + value);
      EXPECT_EQ(r.status, 200);
      // No wrapped-around range such as "Showing -99–-50".
      EXPECT_EQ(r.body.find("Showing -"), std::string::npos);
      // The three bytes are an en dash in UTF-8; a minus right after it would be a negative upper
      // end.
      EXPECT_EQ(r.body.find("\xe2\x80\x93-"), std::string::npos);
    }
  // A page far past the end is an empty list, not an error.
  auto last = c.get("/audit?page=9223372036854775807");
  EXPECT_NE(last.body.find("No audit entries found."), std::string::npos);
}

TEST(Server, FormTextThatIsNotUtf8ShowsAsReplacementCharacters) {
  TestServer ts;
  auto c = ts.signedIn();
  // Neither byte is valid UTF-8 here: \xe9 would need continuation bytes after it, and \xff never
  // occurs in UTF-8.
  auto made = c.postForm(
      "/connections/new",
      {{"name", "caf\xe9 \xff"}, {"protocol", "local"}, {"base_path", ts.dir()}, {"enabled", "1"}});
  ASSERT_EQ(made.status, 303) << made.body;
  // The audit pages show the name too, as making the connection is recorded with it.
  for (const char* page : {"/connections", "/audit", "/api/audit"}) {
    auto r = c.get(page);
    SCOPED_TRACE(page);
    // The bytes EF BF BD are U+FFFD, one for each bad byte; the rest of the name is kept.
    EXPECT_NE(r.body.find("caf\xef\xbf\xbd \xef\xbf\xbd"), std::string::npos);
    EXPECT_EQ(r.body.find("\xe9"), std::string::npos);
    EXPECT_EQ(r.body.find("\xff"), std::string::npos);
  }
}

// 600 idle connections from one address leave room for another address, which signs in and
// loads the dashboard every time; the refusals carry the security headers too.
TEST(Server, OneClientsConnectionsLeaveRoomForTheOthers) {
  TestServer ts;
  ts.createAdmin();
  // Held to the end of the test, since a closed connection would free its place.
  std::vector<std::unique_ptr<testing::RawConn>> flood;
  for (int i = 0; i < 600; ++i)
    flood.push_back(std::make_unique<testing::RawConn>(ts.port()));
  // Taken in the order they came: when the last is refused, all 600 were seen.
  ASSERT_TRUE(flood.back()->readUntil("\r\n\r\n"));
  EXPECT_TRUE(flood.back()->received().starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_NE(flood.back()->received().find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // A second loopback address makes this another peer to the server, while the flood still holds
    // its places.
    Client c = ts.client("127.0.0.2");
    EXPECT_EQ(c.get("/login").status, 200);
    auto in = c.postForm(
        "/login", {{"username", testing::kAdminUser}, {"password", testing::kAdminPassword}});
    EXPECT_EQ(in.status, 303);
    EXPECT_EQ(in.header("Location"), "/dashboard");
    auto dashboard = c.get("/dashboard");
    EXPECT_EQ(dashboard.status, 200);
    EXPECT_NE(dashboard.body.find("<h1>Dashboard"), std::string::npos);
    expectSecurityHeaders(dashboard);
  }
}

TEST(Server, StaticFolderAddressesAnswer404) {
  TestServer ts;
  auto c = ts.client();
  // A file in the same folder is served, so the 404s below are owed to the paths and not to a
  // missing tree.
  EXPECT_EQ(c.get("/static/js/htmx.min.js").status, 200);
  // Folders with and without the closing slash, doubled slashes, parent steps both plain and
  // percent-encoded, and a NUL byte: none gets a listing or a redirect.
  for (const char* path : {"/static", "/static/", "/static/js", "/static/js/", "/static//js/",
                           "/static/js/../", "/static/%2e%2e/", "/static/js/%00"})
    EXPECT_EQ(c.get(path).status, 404) << path;
}

}  // namespace
}  // namespace varnel::server
