/*
 * Checks each node type on its own, without an executor: which configs Validate refuses and with
 * what message, and what Execute gives back as variables, route and error. The comparison, the
 * template filling and the variable encoding are called directly. Clock and sleeper are passed in,
 * so a test can fix the time or note the waits. TransferNodeTest adds a database and a fake
 * engine: the engine callback writes a job row and returns its id, and the handler polls that row
 * until the job has ended.
 */
#include "internal/workflow/handlers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/workflow/registry.hpp"
#include "internal/workflow/workflow_testing.hpp"

namespace varnel::workflow {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Key;
using ::testing::Not;
using namespace std::chrono_literals;
using testing::kT0;

struct ValidateCase {
  std::string type;
  std::string config;
  std::string message;  // empty: accepted
};

TEST(ValidateTest, AcceptsAndRefusesWithTheNodeTypesMessages) {
  const std::vector<ValidateCase> cases = {
      {"trigger", "{}", ""},
      {"trigger", R"({"mode":"manual"})", ""},
      {"trigger", R"({"mode":"schedule","schedule":"not checked"})", ""},
      {"trigger", R"({"mode":"Schedule","schedule":"* * * * *"})",
       "mode must be 'manual' or 'schedule'"},
      {"trigger", R"({"mode":"schedule"})",
       "schedule is required for scheduled triggers (cron expression)"},
      {"transfer", R"({"pair_id":"p1"})", ""},
      {"transfer", R"({"pair_id":""})", "pair_id is required"},
      {"transfer", R"({"pair_id":5})", "pair_id is required"},  // not a text: empty
      {"transfer", "not json", "pair_id is required"},
      {"decide", R"({"field":"x","op":"="})", ""},  // any non-empty operator passes
      {"decide", R"({"op":"=="})", "field is required"},
      {"decide", R"({"field":"x"})", "op is required (==, !=, >, <, >=, <=, contains)"},
      {"delay", R"({"seconds":"0"})", ""},
      {"delay", R"({"seconds":"30"})", ""},
      {"delay", "{}", "seconds is required"},
      {"delay", R"({"seconds":"-5"})", "seconds must be a positive integer"},
      {"delay", R"({"seconds":"1.5"})", "seconds must be a positive integer"},
      {"delay", R"({"seconds":"abc"})", "seconds must be a positive integer"},
      {"log", R"({"message":"hi"})", ""},
      {"log", "", "message template is required"},
  };
  // No dependency is filled in, so Validate has to work from the config text alone.
  auto registry = NewRegistry({});
  for (const auto& c : cases) {
    auto handler = registry->Get(c.type);
    ASSERT_TRUE(handler) << c.type;
    auto st = (*handler)->Validate(c.config);
    // The status tests true on success, hence the empty text for an accepted config.
    EXPECT_EQ(st ? "" : st.error().message(), c.message) << c.type << " " << c.config;
  }
}

struct CompareCase {
  std::string actual, op, expected;
  bool result;
};

// == and != compare text, while the ordering operators compare numbers when both sides are numbers
// and bytes otherwise. So 10 <= 10.0 holds although 5 == 5.0 does not, 9 < 10 holds although the
// text 9 sorts after 10, and 10 < abc holds because the byte of 1 comes before that of a.
TEST(DecideTest, ComparisonTable) {
  const std::vector<CompareCase> cases = {
      {"success", "==", "success", true},
      {"success", "==", "Success", false},
      {"5", "==", "5.0", false},  // never numeric
      {"9", "==", "09", false},
      {"5", "!=", "5.0", true},
      {"success", "!=", "success", false},
      {"transfer failed", "contains", "fail", true},
      {"anything", "contains", "", true},
      {"abc", "contains", "x", false},
      {"9", "<", "10", true},  // numeric, not text order
      {"9", ">", "10", false},
      {"10", "<=", "10.0", true},
      {"+3", ">=", "-1e1", true},
      {"b", ">", "a", true},  // texts: each operator on the bytes
      {"b", "<", "a", false},
      {"a", "<=", "a", true},
      {"10", "<", "abc", true},
      {"<nil>", "==", "x", false},
      {"x", "=", "x", false},  // unknown operator
      {"x", "", "x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(evaluate(c.actual, c.op, c.expected), c.result)
        << c.actual << " " << c.op << " " << c.expected;
}

NodeResult decide(const std::string& config, const VarMap& vars) {
  return DecideHandler().Execute(base::Context::background(), NodeInput{config, vars});
}

TEST(DecideTest, RoutesOnTheVariableInItsTextForm) {
  VarMap vars{{"transfer.status", std::string("success")},
              {"transfer.files_done", std::int64_t{9}}};
  auto yes = decide(R"({"field":"transfer.status","op":"==","value":"success"})", vars);
  ASSERT_TRUE(yes.Err && yes.Output);
  EXPECT_EQ(yes.Output->Route, "yes");
  // The map is compared as a whole, so a variable added to the decide node must be added here too.
  EXPECT_EQ(yes.Output->Vars, (VarMap{{"decide.actual", std::string("success")},
                                      {"decide.expected", std::string("success")},
                                      {"decide.field", std::string("transfer.status")},
                                      {"decide.op", std::string("==")},
                                      {"decide.result", true}}));

  // The stored number 9 is below 10 as a number, yet the next check finds it not equal to 09,
  // since == compares its text form.
  EXPECT_EQ(decide(R"({"field":"transfer.files_done","op":"<","value":"10"})", vars).Output->Route,
            "yes");
  EXPECT_EQ(decide(R"({"field":"transfer.files_done","op":"==","value":"09"})", vars).Output->Route,
            "no");
  // An unset variable reads as the text <nil> and is no error, so comparing it with an ordinary
  // value routes "no".
  auto unset = decide(R"({"field":"nobody.set","op":"==","value":"x"})", vars);
  EXPECT_EQ(unset.Output->Route, "no");
  EXPECT_EQ(unset.Output->Vars["decide.actual"], Value(std::string("<nil>")));
  EXPECT_EQ(unset.Output->Vars["decide.result"], Value(false));
}

TEST(RenderTemplateTest, FillsKnownPlaceholdersOnly) {
  VarMap vars{{"transfer.job_id", std::string("j-1")},
              {"transfer.status", std::string("success")},
              {"n", std::int64_t{42}},
              {"b", true},
              {"tricky", std::string("{{n}}")}};
  EXPECT_EQ(RenderTemplate("Job {{transfer.job_id}} ended: {{transfer.status}}", vars),
            "Job j-1 ended: success");
  EXPECT_EQ(RenderTemplate("{{n}}/{{b}}/{{n}}", vars), "42/true/42");
  // Three cases are left as they are: an unknown name, a name with blanks around it, which does
  // not match n, and a placeholder that is never closed.
  EXPECT_EQ(RenderTemplate("{{nothing}} {{ n }} {{n", vars), "{{nothing}} {{ n }} {{n");
  // The outer brace on each side is plain text and the inner two mark the placeholder.
  EXPECT_EQ(RenderTemplate("{{{n}}}", vars), "{42}");
  EXPECT_EQ(RenderTemplate("{{tricky}}", vars), "{{n}}");  // a value is not filled again
  EXPECT_EQ(RenderTemplate("", vars), "");
}

TEST(LogNodeTest, RendersIntoItsVariable) {
  VarMap vars{{"trigger.type", std::string("manual")}};
  auto r = LogHandler().Execute(base::Context::background(),
                                NodeInput{R"({"message":"via {{trigger.type}}"})", vars});
  ASSERT_TRUE(r.Err && r.Output);
  EXPECT_EQ(r.Output->Vars, (VarMap{{"log.message", std::string("via manual")}}));
  // The executor turns an empty route into "default".
  EXPECT_EQ(r.Output->Route, "");
}

TEST(TriggerNodeTest, ReportsItsConfiguredMode) {
  // The clock is fixed so that trigger.time can be compared exactly.
  TriggerHandler trigger([] { return kT0; });
  const VarMap none;
  auto manual = trigger.Execute(base::Context::background(), NodeInput{"{}", none});
  ASSERT_TRUE(manual.Err && manual.Output);
  // A config without a mode counts as manual, and trigger.schedule is then not set at all.
  EXPECT_EQ(manual.Output->Vars, (VarMap{{"trigger.time", std::string("2026-03-01T10:00:00Z")},
                                         {"trigger.type", std::string("manual")}}));
  auto scheduled =
      trigger.Execute(base::Context::background(),
                      NodeInput{R"({"mode":"schedule","schedule":" */5 * * * * "})", none});
  EXPECT_EQ(scheduled.Output->Vars["trigger.type"], Value(std::string("schedule")));
  // The schedule is passed on with its outer blanks kept.
  EXPECT_EQ(scheduled.Output->Vars["trigger.schedule"], Value(std::string(" */5 * * * * ")));
}

TEST(DelayNodeTest, WaitsAtLeastOneSecond) {
  std::vector<base::Clock::duration> waited;
  DelayHandler delay([&](const base::Context&, base::Clock::duration d) {
    waited.push_back(d);
    return base::Status{};
  });
  const VarMap none;
  for (const auto* config : {R"({"seconds":"3"})", R"({"seconds":"0"})", R"({"seconds":"abc"})"}) {
    auto r = delay.Execute(base::Context::background(), NodeInput{config, none});
    ASSERT_TRUE(r.Err && r.Output) << config;
    EXPECT_EQ(r.Output->Route, "");
  }
  // 0 and the unreadable abc both become the one second minimum. Validate refuses abc, but Execute
  // must cope with it all the same, as nothing here calls Validate first.
  EXPECT_THAT(waited, ElementsAre(3s, 1s, 1s));
}

TEST(DelayNodeTest, CancelEndsTheWaitAtOnceWithTheContextError) {
  DelayHandler delay(
      [](const base::Context& c, base::Clock::duration d) { return base::sleepFor(c, d); });
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  // The thread is joined at the end of the scope before cancel, which it captures by reference,
  // goes away.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  const VarMap none;
  auto start = std::chrono::steady_clock::now();
  auto r = delay.Execute(ctx, NodeInput{R"({"seconds":"3600"})", none});
  // The bound is loose, 10 seconds against a delay of 3600 and a cancel after about 50 ms, so a
  // slow machine passes while a wait that is not cut short fails.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Err.error().message(), "context canceled");
  EXPECT_FALSE(r.Output);
}

TEST(RegistryTest, KeysAliasesAndUnknownTypes) {
  auto registry = NewRegistry({});
  EXPECT_THAT(registry->Types(), ElementsAre("trigger", "transfer", "decide", "delay", "log"));
  // Aliases can be looked up but are not listed by Types, and their handler reports the plain
  // type.
  for (const auto* alias : {"trigger_manual", "trigger_schedule"})
    EXPECT_EQ((*registry->Get(alias))->Type(), "trigger");
  auto unknown = registry->Get("email");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown node type: email");
}

TEST(VariablesTest, EncodedAsOneSortedCompactObject) {
  EXPECT_EQ(encodeVariables({}), "{}");
  VarMap vars{{"z", std::string("<a&b>")}, {"a.n", std::int64_t{-3}}, {"m", true}};
  EXPECT_EQ(encodeVariables(vars), R"({"a.n":-3,"m":true,"z":"\u003ca\u0026b\u003e"})");
}

// Each execute call builds a new handler around the given engine callback. The handler's waits are
// noted in slept_, and onSleep_ lets a test change the job row during a given wait.
class TransferNodeTest : public testing::WorkflowTest {
 protected:
  NodeResult execute(testing::FakeEngine::RunFn run,
                     const std::string& config = R"({"pair_id":"p1"})") {
    TransferHandler handler(
        {db_, std::make_shared<testing::FakeEngine>(std::move(run)), fastTiming()});
    return handler.Execute(ctx, NodeInput{config, vars_});
  }
  VarMap vars_;
};

TEST_F(TransferNodeTest, CompletedJobGivesItsCountersAndTimes) {
  auto r = execute([&](const base::Context&, const std::string& pair) -> base::Result<std::string> {
    EXPECT_EQ(pair, "p1");
    // The counters are files total, done, failed and skipped, then bytes total and bytes done, as
    // the variables below show.
    job("j1", "COMPLETED", {10, 7, 1, 2, 5000, 4000});
    readings_ = 25;  // the job took 125 s
    return "j1";
  });
  ASSERT_TRUE(r.Err) << r.Err.error().message();
  ASSERT_TRUE(r.Output);
  EXPECT_EQ(r.Output->Route, "");
  // From 10:00:00 to 10:02:05 is 125 seconds, which the duration writes as 2m5s.
  EXPECT_EQ(r.Output->Vars, (VarMap{{"transfer.bytes_done", std::int64_t{4000}},
                                    {"transfer.bytes_total", std::int64_t{5000}},
                                    {"transfer.duration", std::string("2m5s")},
                                    {"transfer.files_done", std::int64_t{7}},
                                    {"transfer.files_failed", std::int64_t{1}},
                                    {"transfer.files_skipped", std::int64_t{2}},
                                    {"transfer.files_total", std::int64_t{10}},
                                    {"transfer.finished_at", std::string("2026-03-01T10:02:05Z")},
                                    {"transfer.job_id", std::string("j1")},
                                    {"transfer.started_at", std::string("2026-03-01T10:00:00Z")},
                                    {"transfer.status", std::string("success")}}));
  EXPECT_THAT(slept_, ElementsAre(2s));  // one poll, 2 seconds after the job ended
}

TEST_F(TransferNodeTest, FailedOrCancelledJobGivesErrorAndOutput) {
  for (const std::string state : {"FAILED", "CANCELLED"}) {
    // One id per state, since both rows go into the same database.
    auto id = "job-" + state;
    auto r = execute([&](const base::Context&, const std::string&) -> base::Result<std::string> {
      sql("INSERT INTO jobs (id, pair_id, state, total_files, done_files) VALUES (?, 'p1', ?, "
          "NULL, 3)",
          {id, state});
      return id;
    });
    // Error and output come together: the executor puts the message on the step and merges the
    // variables, so a later node can branch on them. A cancelled job reports the status failed as
    // well.
    ASSERT_FALSE(r.Err);
    EXPECT_EQ(r.Err.error().message(), "transfer " + id + ": " + state);
    ASSERT_TRUE(r.Output);
    EXPECT_EQ(r.Output->Vars["transfer.status"], Value(std::string("failed")));
    EXPECT_EQ(r.Output->Vars["transfer.files_total"], Value(std::int64_t{0}));  // NULL reads 0
    EXPECT_EQ(r.Output->Vars["transfer.files_done"], Value(std::int64_t{3}));
  }
}

TEST_F(TransferNodeTest, KeepsPollingWhileTheJobHasNotEnded) {
  // The row stays RUNNING for the first two polls and changes during the third wait, so the third
  // read finds the job ended.
  onSleep_ = [&](std::size_t n) {
    if (n == 3) sql("UPDATE jobs SET state = 'COMPLETED' WHERE id = 'j1'");
  };
  auto r = execute([&](const base::Context&, const std::string&) -> base::Result<std::string> {
    job("j1", "RUNNING");
    return "j1";
  });
  ASSERT_TRUE(r.Err) << r.Err.error().message();
  EXPECT_EQ(slept_.size(), 3u);
}

TEST_F(TransferNodeTest, GivesUpAfterFiveFailedReadsOfTheJobRow) {
  // The returned id has no row in jobs, so each read fails; each read follows a wait, hence five
  // waits for five reads.
  auto r = execute([](const base::Context&, const std::string&) -> base::Result<std::string> {
    return std::string("deleted-job");
  });
  ASSERT_FALSE(r.Err);
  EXPECT_THAT(r.Err.error().message(), ::testing::StartsWith("failed to read job state: "));
  EXPECT_FALSE(r.Output);
  EXPECT_EQ(slept_.size(), 5u);
}

// Without a job there are no counters to report, so Output stays empty and the executor has no
// transfer variables to merge from the step.
TEST_F(TransferNodeTest, StartFailuresGiveNoOutput) {
  auto loadFails =
      execute([](const base::Context&, const std::string&) -> base::Result<std::string> {
        return base::fail("load pair: no rows in result set");
      });
  ASSERT_FALSE(loadFails.Err);
  EXPECT_EQ(loadFails.Err.error().message(),
            "failed to start transfer: load pair: no rows in result set");
  EXPECT_FALSE(loadFails.Output);

  auto noPair = execute(
      [](const base::Context&, const std::string&) -> base::Result<std::string> {
        // Reached only if the handler starts a job in spite of the missing pair_id; Execute must
        // refuse that itself, before it calls the engine.
        ADD_FAILURE() << "no job without a pair id";
        return std::string();
      },
      "{}");
  ASSERT_FALSE(noPair.Err);
  EXPECT_EQ(noPair.Err.error().message(), "pair_id is required in transfer config");
}

}  // namespace
}  // namespace varnel::workflow
