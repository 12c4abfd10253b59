#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "internal/testing/command.hpp"
#include "internal/testing/peer_skip.hpp"

// What a test executable tells ctest: it runs itself on the cases below, which do what the
// variable VARNEL_SKIP_REPORT_CASE names and nothing in a normal run.
namespace varnel::testing {
namespace {

// Whether the scene, a list such as "skip,fail", names what.
bool inScene(const std::string& what) {
  const char* v = std::getenv("VARNEL_SKIP_REPORT_CASE");
  return v != nullptr && std::string(v).find(what) != std::string::npos;
}

// Registered before main runs the cases, as a peer suite's server is.
class SkipReportServer : public ::testing::Environment {
 public:
  void SetUp() override {
    if (inScene("environment")) VN_SKIP_FOR_WANT_OF_PEER("no server started");
  }
};
const auto* const kServer = ::testing::AddGlobalTestEnvironment(new SkipReportServer);

TEST(SkipReportScene, Skip) {
  if (inScene("skip")) GTEST_SKIP() << "skipped on purpose";
  if (inScene("peer")) VN_SKIP_FOR_WANT_OF_PEER("no server here");
}

TEST(SkipReportScene, Fail) {
  if (inScene("fail")) FAIL() << "failed on purpose";
}

std::string self() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// The exit status of this executable run on the scene's cases, with env before it.
CommandRun runScene(const std::string& env) {
  auto run = runCommand(env + " '" + self() + "' --gtest_filter='SkipReportScene.*' 2>&1");
  if (run.status != -1 && WIFEXITED(run.status)) run.status = WEXITSTATUS(run.status);
  return run;
}

TEST(SkipReport, SkipsEndWithTheSkipCodeAndFailuresWin) {
  struct Case {
    const char* name;
    std::string env;
    int want;
  };
  const Case cases[] = {
      {"nothing skipped", "VARNEL_SKIP_EXIT_CODE=77", 0},
      {"a skip, outside ctest", "VARNEL_SKIP_REPORT_CASE=skip VARNEL_SKIP_EXIT_CODE=", 0},
      {"a skip", "VARNEL_SKIP_REPORT_CASE=skip VARNEL_SKIP_EXIT_CODE=77", 77},
      {"a skip beside a failure", "VARNEL_SKIP_REPORT_CASE=skip,fail VARNEL_SKIP_EXIT_CODE=77", 1},
      {"a peer missing", "VARNEL_SKIP_REPORT_CASE=peer VARNEL_SKIP_EXIT_CODE=77", 77},
      {"a server missing", "VARNEL_SKIP_REPORT_CASE=environment VARNEL_SKIP_EXIT_CODE=77", 77},
      {"a server missing where peers must run",
       "VARNEL_SKIP_REPORT_CASE=environment VARNEL_REQUIRE_PEERS=1 VARNEL_SKIP_EXIT_CODE=77", 1},
      {"a peer missing where peers must run",
       "VARNEL_SKIP_REPORT_CASE=peer VARNEL_REQUIRE_PEERS=1 VARNEL_SKIP_EXIT_CODE=77", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = runScene("env -u VARNEL_REQUIRE_PEERS " + c.env);
    EXPECT_EQ(run.status, c.want) << run.out;
  }
}

}  // namespace
}  // namespace varnel::testing
