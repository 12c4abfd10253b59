/*
 * Checks the logger mostly through what its sink receives: exact JSON and console lines, cutting
 * of long texts, level filtering, the stream initLogging picks, whole lines under threads, and the
 * fatal exit. The fixture fixes time zone, clock and level and collects lines in out_, which tests
 * compare or parse. The logger's settings are process-wide, so TearDown puts output, clock and
 * level back after a test has changed them.
 */
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/log/log.hpp"
#include "internal/log/setup.hpp"

namespace varnel::log {
namespace {

using namespace std::chrono;

// 2026-04-24T22:28:35Z
const base::SysTime kTime = sys_seconds{seconds{1777069715}} + milliseconds{750};

// The capturing sink holds this fixture's address, so TearDown must replace it before the fixture
// goes away. TZ is not restored there; SetUp sets it again for the next test.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    setLevel(Level::Trace);
    // The fixed time carries 750 ms, which the expected lines do not show: stamps are in whole
    // seconds.
    setClock([] { return kTime; });
    capture(Format::Json);
  }
  void TearDown() override {
    setOutput(Format::Json, stderrSink());
    setClock([] { return system_clock::now(); });
    setLevel(Level::Info);
  }
  void capture(Format format) {
    // out_ needs no lock of its own: the logger calls the sink while holding its output mutex.
    setOutput(format, [this](std::string_view line) { out_ += line; });
  }
  std::string out_;
};

TEST_F(LogTest, JsonLineKeepsFieldOrderThenTimeAndMessage) {
  info()
      .str("job_id", "j1")
      .integer("port", 8443)
      .boolean("tls", true)
      .num("max_bw_mbps", 1.5)
      .err(base::Error("open: \"x\"\nfailed"))
      .msg("Database connected");
  EXPECT_EQ(out_, R"({"level":"info","job_id":"j1","port":8443,"tls":true,"max_bw_mbps":1.5,)"
                  R"("error":"open: \"x\"\nfailed","time":"2026-04-24T22:28:35Z",)"
                  R"("message":"Database connected"})"
                  "\n");
}

TEST_F(LogTest, JsonTimeCarriesTheLocalOffset) {
  ::setenv("TZ", "XST-2", 1);
  ::tzset();
  // POSIX TZ offsets count westward, so XST-2 is two hours ahead of UTC and 22:28:35 becomes
  // 00:28:35 of the next day. The empty message also shows that its field is left out.
  warn().msg("");
  EXPECT_EQ(out_, "{\"level\":\"warn\",\"time\":\"2026-04-25T00:28:35+02:00\"}\n");
}

TEST_F(LogTest, InvalidUtf8IsReplacedNotPassedOn) {
  // The literal is split because "\xffb" would be read as one hex escape. The expected bytes EF BF
  // BD are U+FFFD.
  info()
      .str("path",
           "a\xff"
           "b")
      .msg("x");
  auto doc = nlohmann::json::parse(out_);
  EXPECT_EQ(doc["path"],
            "a\xEF\xBF\xBD"
            "b");
}

// A failed sign-in with a 900,000-byte user name, and texts whose written form is longer than
// their bytes: each line stays within 4 KiB and keeps every field, the long ones' head and tail.
TEST_F(LogTest, LongTextsLoseTheirMiddleAndTheLineStaysWithinFourKiB) {
  const std::string longName = "admin" + std::string(900000, 'x') + "tail";
  const std::string escapes(50000, '\x1b');
  struct Case {
    Format format;
    std::string user;
    std::string message;
  };
  const Case cases[] = {
      {Format::Json, longName, "Login failed: user not found"},
      {Format::Console, longName, "Login failed: user not found"},
      {Format::Json, escapes, "Login failed: user not found"},
      {Format::Console, escapes, "Login failed: user not found"},
      {Format::Json, longName, std::string(10000, 'm')},
  };
  for (const auto& c : cases) {
    out_.clear();
    capture(c.format);
    // username and path are both long in each case, so shortening may have to move from one text
    // to the other while the short ip survives whole.
    warn().str("username", c.user).str("ip", "192.0.2.7").str("path", longName).msg(c.message);
    ASSERT_FALSE(out_.empty());
    EXPECT_LE(out_.size(), base::kMaxErrorText) << static_cast<int>(c.format);
    EXPECT_TRUE(out_.ends_with("\n"));
    EXPECT_NE(out_.find("192.0.2.7"), std::string::npos) << out_.substr(0, 200);
    if (c.format == Format::Json) {
      auto doc = nlohmann::json::parse(out_);
      auto path = doc["path"].get<std::string>();
      EXPECT_TRUE(path.starts_with("adminxxx")) << path.substr(0, 20);
      EXPECT_TRUE(path.ends_with("xxxtail"));
      EXPECT_NE(path.find("\u2026"), std::string::npos);
      EXPECT_EQ(doc["level"], "warn");
    }
  }
  // Without a long text the line is written as it is.
  out_.clear();
  capture(Format::Json);
  // 3000 bytes plus the other fields stay under the limit, so nothing may be cut.
  warn().str("username", std::string(3000, 'u')).msg("Login failed: user not found");
  EXPECT_EQ(nlohmann::json::parse(out_)["username"], std::string(3000, 'u'));
}

// The console form goes to a terminal: a message's escapes are not passed on.
TEST_F(LogTest, ConsoleMessageKeepsNoControlCharacters) {
  capture(Format::Console);
  // In the message ESC and BEL turn into U+FFFD; the field value is quoted instead, which keeps
  // ESC readable as \x1b.
  info().str("name", "\x1b[2J").msg("Connection \x1b]0;pwned\x07 created");
  EXPECT_EQ(out_, "22:28:35 INF Connection \uFFFD]0;pwned\uFFFD created name=\"\\x1b[2J\"\n");
}

TEST_F(LogTest, ConsoleLineShowsClockCodeMessageAndFields) {
  capture(Format::Console);
  info().str("version", "1.2.0").str("path", "/a b").integer("port", 8443).msg("Starting");
  error().str("empty", "").msg("Shutdown error");
  debug().dur("align_delay", milliseconds{1500}).msg("Scheduler tick");
  EXPECT_EQ(out_,
            "22:28:35 INF Starting version=1.2.0 path=\"/a b\" port=8443\n"
            "22:28:35 ERR Shutdown error empty=\n"
            "22:28:35 DBG Scheduler tick align_delay=1500\n");
}

// Fatal is absent because its msg ends the process.
TEST_F(LogTest, ConsoleCodesForEveryLevel) {
  capture(Format::Console);
  trace().msg("t");
  debug().msg("d");
  info().msg("i");
  warn().msg("w");
  error().msg("e");
  EXPECT_EQ(out_,
            "22:28:35 TRC t\n22:28:35 DBG d\n22:28:35 INF i\n22:28:35 WRN w\n"
            "22:28:35 ERR e\n");
}

TEST_F(LogTest, LevelTable) {
  struct Case {
    std::string text;
    int want;
  };
  // Besides the names: 128 and -129 lie outside the int8 range, " info" is not trimmed, "2x" has
  // text left over and "-" has no digits, so these read as Info, 1.
  const Case cases[] = {
      {"trace", -1},  {"debug", 0},   {"DEBUG", 0},    {"Info", 1},     {"warn", 2}, {"error", 3},
      {"fatal", 4},   {"panic", 5},   {"disabled", 7}, {"Disabled", 7}, {"-1", -1},  {"3", 3},
      {"+2", 2},      {"-128", -128}, {"127", 127},    {"128", 1},      {"-129", 1}, {"verbose", 1},
      {"warning", 1}, {" info", 1},   {"2x", 1},       {"-", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(parseLevel(c.text)), c.want) << c.text;
  }
  // The empty text drops every event like "disabled".
  EXPECT_GT(static_cast<int>(parseLevel("")), static_cast<int>(Level::Panic));
}

TEST_F(LogTest, EventsBelowTheLevelAreDropped) {
  struct Case {
    std::string level;
    std::string want;
  };
  const Case cases[] = {
      {"warn",
       "WRN E\n"
       "ERR F\n"},
      {"error", "ERR F\n"},
      {"-5",
       "DBG A\n"
       "INF B\n"
       "WRN E\n"
       "ERR F\n"},
      {"disabled", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    out_.clear();
    setLevel(parseLevel(c.level));
    // substr(9) drops the clock and its space, "22:28:35 ", leaving the code and message.
    setOutput(Format::Console, [this](std::string_view line) { out_ += line.substr(9); });
    debug().msg("A");
    info().msg("B");
    warn().msg("E");
    error().msg("F");
    EXPECT_EQ(out_, c.want) << c.level;
  }
}

TEST_F(LogTest, InitLoggingPicksFormAndStream) {
  // With the real clock the stamp varies, so the checks below look at the line's end or at the
  // message alone.
  setClock([] { return system_clock::now(); });
  struct Case {
    bool dev;
    bool pretty;
    bool console;
  };
  for (auto c : {Case{false, false, false}, Case{true, false, true}, Case{false, true, true}}) {
    config::Config cfg;
    cfg.Logging.Level = "DEBUG";
    cfg.Logging.Pretty = c.pretty;
    initLogging(cfg, c.dev);
    EXPECT_EQ(level(), Level::Debug);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The sinks write to the descriptors at the time of the call, so the redirection made after
    // initLogging still catches the line.
    debug().msg("hello");
    auto out = ::testing::internal::GetCapturedStdout();
    auto err = ::testing::internal::GetCapturedStderr();
    if (c.console) {
      EXPECT_EQ(err, "");
      EXPECT_NE(out.find(" DBG hello\n"), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, "");
      EXPECT_EQ(nlohmann::json::parse(err)["message"], "hello");
    }
  }
}

TEST_F(LogTest, LinesFromManyThreadsStayWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        info().integer("t", t).integer("i", i).msg("tick");
    });
  }
  for (auto& th : threads)
    th.join();
  std::size_t lines = 0;
  for (std::size_t pos = 0, end; (end = out_.find('\n', pos)) != std::string::npos; pos = end + 1) {
    // parse throws on a line mixed from two threads, which fails the test; 8 threads with 200
    // events each make the 1600 lines. The order between threads is left open.
    auto doc = nlohmann::json::parse(out_.substr(pos, end - pos));
    EXPECT_EQ(doc["message"], "tick");
    ++lines;
  }
  EXPECT_EQ(lines, 1600u);
}

using LogDeathTest = LogTest;

TEST_F(LogDeathTest, FatalWritesThenExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [](const char* levelText) {
    // The capturing sink would keep the line in the child's out_; EXPECT_EXIT matches the child's
    // stderr, so the line must go there.
    setOutput(Format::Json, stderrSink());
    setLevel(parseLevel(levelText));
    fatal().str("code", "VN-2001").msg("Failed to open database");
  };
  EXPECT_EXIT(
      run("info"), ::testing::ExitedWithCode(1),
      R"(\{"level":"fatal","code":"VN-2001","time":"[^"]+","message":"Failed to open database"\})");
  // Dropped by the level, the event still ends the process.
  EXPECT_EXIT(run(""), ::testing::ExitedWithCode(1), "^$");
}

}  // namespace
}  // namespace varnel::log
