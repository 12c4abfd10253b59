/*
 * Checks the workflow queries against a database supplied by the QueriesTest fixture: ordering and
 * ties, cascading deletes, NULL times, unknown ids and the JSON form of a record. Graph rows go in
 * through the queries under test, while runs and steps are inserted with raw SQL, so their states
 * and times are fixed. Results are then read back through the list and get queries or by counting
 * table rows. The run-writing methods, from CreateWorkflowRun on, are not exercised here.
 */
#include "internal/database/queries/workflows.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/database/queries/count_testing.hpp"
#include "internal/database/queries/fixture_testing.hpp"

namespace varnel::database::queries {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class WorkflowsTest : public testing::QueriesTest {
 protected:
  // An ASSERT in a helper leaves just the helper, not the test, so after a failed insert the test
  // goes on and may report further failures.
  void workflow(const std::string& id, const std::string& name, std::int64_t enabled = 1) {
    ASSERT_TRUE(q().CreateWorkflow(ctx, {id, name, "", enabled}));
  }
  // The id doubles as the label. The positions 1.5 and -2.25 have exact binary forms, so the tests
  // can compare them with EXPECT_EQ after a round trip, sign and fraction included.
  void node(const std::string& id, const std::string& wf, const std::string& type,
            const std::string& config = "{}") {
    ASSERT_TRUE(q().CreateWorkflowNode(ctx, {id, wf, type, id, config, 1.5, -2.25}));
  }
  void edge(const std::string& id, const std::string& wf, const std::string& from,
            const std::string& to, std::int64_t order) {
    ASSERT_TRUE(q().CreateWorkflowEdge(ctx, {id, wf, from, to, "default", order}));
  }
  // Raw SQL, because CreateWorkflowRunParams takes neither a state nor a start time, and the
  // ordering tests need chosen times.
  void run(const std::string& id, const std::string& wf, const std::string& startedAt) {
    sql("INSERT INTO workflow_runs (id, workflow_id, state, started_at) VALUES (?, ?, ?, ?)",
        {id, wf, "COMPLETED", startedAt});
  }
  // The node id 'n' matches no node. started_at is left out, which is what lets a test see a NULL
  // start time.
  void runNode(const std::string& id, const std::string& run, const std::string& createdAt) {
    sql("INSERT INTO workflow_run_nodes (id, run_id, node_id, state, created_at) "
        "VALUES (?, ?, 'n', 'RUNNING', ?)",
        {id, run, createdAt});
  }
  std::int64_t count(const std::string& table) { return testing::countRows(*db_, ctx, table); }
};

using testing::ids;

TEST_F(WorkflowsTest, WorkflowCrud) {
  workflow("w1", "beta");
  workflow("w2", "Zeta");
  workflow("w3", "alpha", 0);

  auto list = q().ListWorkflows(ctx);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_THAT(ids(*list), ElementsAre("w2", "w3", "w1"));  // byte order: upper case first

  // By position: name, description, enabled, and the id last.
  ASSERT_TRUE(q().UpdateWorkflow(ctx, {"renamed", "about", 0, "w1"}));
  auto got = q().GetWorkflow(ctx, "w1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Name, "renamed");
  EXPECT_EQ(got->Description, "about");
  EXPECT_EQ(got->Enabled, 0);
  EXPECT_FALSE(got->CreatedAt.empty());

  auto missing = q().GetWorkflow(ctx, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(base::ErrorKind::NoRows));
  // An update that matches no row still succeeds, whereas the get above reports NoRows.
  EXPECT_TRUE(q().UpdateWorkflow(ctx, {"x", "", 1, "nope"}));
}

TEST_F(WorkflowsTest, NodesAndEdges) {
  workflow("w", "w");
  node("n1", "w", "trigger", R"({"mode":"manual"})");
  node("n2", "w", "log");
  node("n3", "w", "delay");
  // Inserted in reverse, so a list in insertion order would fail the check below.
  edge("e2", "w", "n2", "n3", 2);
  edge("e1", "w", "n1", "n2", 1);

  auto nodes = q().ListWorkflowNodes(ctx, "w");
  ASSERT_TRUE(nodes) << nodes.error().message();
  // Same second: the tie-break keeps creation order.
  EXPECT_THAT(ids(*nodes), ElementsAre("n1", "n2", "n3"));
  EXPECT_EQ((*nodes)[0].Config, R"({"mode":"manual"})");
  EXPECT_EQ((*nodes)[0].PositionX, 1.5);
  EXPECT_EQ((*nodes)[0].PositionY, -2.25);

  auto edges = q().ListWorkflowEdges(ctx, "w");
  ASSERT_TRUE(edges) << edges.error().message();
  EXPECT_THAT(ids(*edges), ElementsAre("e1", "e2"));
  EXPECT_EQ((*edges)[0].SourcePort, "default");

  ASSERT_TRUE(q().UpdateWorkflowNode(ctx, {"log", "renamed", "{}", 10, 20, "n1"}));
  nodes = q().ListWorkflowNodes(ctx, "w");
  ASSERT_TRUE(nodes);
  EXPECT_EQ((*nodes)[0].Type, "log");
  EXPECT_EQ((*nodes)[0].Label, "renamed");
  EXPECT_EQ((*nodes)[0].PositionX, 10);

  // Deleting a node takes the edges that touch it.
  ASSERT_TRUE(q().DeleteWorkflowNode(ctx, "n2"));
  // n2 is the target of e1 and the source of e2, so the empty list proves the cascade from both
  // ends of an edge.
  edges = q().ListWorkflowEdges(ctx, "w");
  ASSERT_TRUE(edges);
  EXPECT_THAT(*edges, IsEmpty());

  // Unknown ids change nothing and are no error.
  EXPECT_TRUE(q().UpdateWorkflowNode(ctx, {"log", "x", "{}", 0, 0, "nope"}));
  EXPECT_TRUE(q().DeleteWorkflowNode(ctx, "nope"));
  EXPECT_TRUE(q().DeleteWorkflowEdge(ctx, "nope"));
  // n1 and n3 remain: the delete of n2 took no neighbouring node, and the calls with unknown ids
  // took nothing.
  EXPECT_EQ(count("workflow_nodes"), 2);
}

TEST_F(WorkflowsTest, DeleteWorkflowCascades) {
  workflow("w", "w");
  // The second workflow shows that the delete stays within its target; its one node and one run
  // are the 1s counted below.
  workflow("keep", "keep");
  node("n1", "w", "trigger");
  node("n2", "w", "log");
  node("k1", "keep", "log");
  edge("e1", "w", "n1", "n2", 0);
  run("r1", "w", "2026-01-01 00:00:00");
  runNode("rn1", "r1", "2026-01-01 00:00:00");
  run("rk", "keep", "2026-01-01 00:00:00");

  ASSERT_TRUE(q().DeleteWorkflow(ctx, "w"));
  EXPECT_EQ(count("workflows"), 1);
  EXPECT_EQ(count("workflow_nodes"), 1);
  EXPECT_EQ(count("workflow_edges"), 0);
  EXPECT_EQ(count("workflow_runs"), 1);
  // Steps hold a run id and no workflow id, so rn1 can go only by way of its run r1.
  EXPECT_EQ(count("workflow_run_nodes"), 0);
}

TEST_F(WorkflowsTest, RunsNewestFirstWithTies) {
  workflow("w", "w");
  auto latest = q().GetLatestWorkflowRun(ctx, "w");
  ASSERT_FALSE(latest);
  EXPECT_TRUE(latest.error().is(base::ErrorKind::NoRows));

  run("old", "w", "2026-01-01 10:00:00");
  run("tie-a", "w", "2026-01-02 10:00:00");
  // Same start time as tie-a but inserted later, so it has to come first in a newest-first list.
  run("tie-b", "w", "2026-01-02 10:00:00");
  sql("UPDATE workflow_runs SET finished_at = '2026-01-01 10:00:05' WHERE id = 'old'");

  auto runs = q().ListWorkflowRuns(ctx, {"w", 20});
  ASSERT_TRUE(runs) << runs.error().message();
  EXPECT_THAT(ids(*runs), ElementsAre("tie-b", "tie-a", "old"));
  EXPECT_EQ(runs->back().FinishedAt, (NullString{"2026-01-01 10:00:05", true}));
  EXPECT_FALSE(runs->front().FinishedAt.Valid);

  // The limit applies after the sort: the two tied runs stay and "old" drops out, although it was
  // inserted first.
  runs = q().ListWorkflowRuns(ctx, {"w", 2});
  ASSERT_TRUE(runs);
  EXPECT_THAT(ids(*runs), ElementsAre("tie-b", "tie-a"));

  latest = q().GetLatestWorkflowRun(ctx, "w");
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_EQ(latest->ID, "tie-b");

  // Inserted out of order: s1 has the earliest time and moves to the front, while s2 and s3 share
  // a second and keep their insertion order.
  runNode("s2", "old", "2026-01-01 10:00:01");
  runNode("s1", "old", "2026-01-01 10:00:00");
  runNode("s3", "old", "2026-01-01 10:00:01");
  auto steps = q().ListWorkflowRunNodes(ctx, "old");
  ASSERT_TRUE(steps) << steps.error().message();
  EXPECT_THAT(ids(*steps), ElementsAre("s1", "s2", "s3"));
  EXPECT_FALSE((*steps)[0].StartedAt.Valid);
}

TEST_F(WorkflowsTest, EmptyListsAreNotErrors) {
  workflow("w", "w");
  auto nodes = q().ListWorkflowNodes(ctx, "w");
  auto edges = q().ListWorkflowEdges(ctx, "w");
  auto runs = q().ListWorkflowRuns(ctx, {"w", 50});
  // "none" is not a run at all, so this covers an unknown parent, while the three lists above
  // cover a parent without children.
  auto steps = q().ListWorkflowRunNodes(ctx, "none");
  auto triggers = q().ListScheduledWorkflowTriggers(ctx);
  // Checked together before the dereferences below, which need a value in every Result.
  ASSERT_TRUE(nodes && edges && runs && steps && triggers);
  EXPECT_THAT(*nodes, IsEmpty());
  EXPECT_THAT(*edges, IsEmpty());
  EXPECT_THAT(*runs, IsEmpty());
  EXPECT_THAT(*steps, IsEmpty());
  EXPECT_THAT(*triggers, IsEmpty());
}

TEST_F(WorkflowsTest, ScheduledTriggers) {
  workflow("two", "Two triggers");
  node("t1", "two", "trigger", R"({"schedule":"* * * * *"})");
  node("t2", "two", "trigger", R"({"schedule":"0 * * * *"})");
  node("l1", "two", "log");
  workflow("aliases", "Aliases only");
  // Types that merely begin with "trigger" do not count; the query has to match the type exactly.
  node("a1", "aliases", "trigger_schedule");
  node("a2", "aliases", "trigger_manual");
  // A real trigger node in a disabled workflow, so o1 is missing from the result because of the
  // flag alone.
  workflow("off", "Disabled", 0);
  node("o1", "off", "trigger");
  workflow("bare", "No trigger");
  node("b1", "bare", "log");

  auto rows = q().ListScheduledWorkflowTriggers(ctx);
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<std::string> got;
  for (const auto& r : *rows) {
    EXPECT_EQ(r.WorkflowID, "two");
    EXPECT_EQ(r.WorkflowName, "Two triggers");
    got.push_back(r.TriggerConfig);
  }
  // Compared without order, so the test does not pin one for the triggers of a workflow.
  EXPECT_THAT(got,
              UnorderedElementsAre(R"({"schedule":"* * * * *"})", R"({"schedule":"0 * * * *"})"));
}

TEST_F(WorkflowsTest, JsonKeysAreColumnNames) {
  workflow("w", "w");
  run("r", "w", "2026-01-01 00:00:00");
  auto got = q().GetLatestWorkflowRun(ctx, "w");
  ASSERT_TRUE(got);
  // ordered_json keeps insertion order, where the plain json type would sort the keys and hide a
  // changed field order.
  nlohmann::ordered_json j = *got;
  // The insert named neither trigger_type nor variables, so "manual" and "{}" are filled in by the
  // database. A NULL time appears as an object with Valid false, not as a JSON null.
  EXPECT_EQ(j.dump(), R"({"id":"r","workflow_id":"w","trigger_type":"manual","state":"COMPLETED",)"
                      R"("variables":"{}","started_at":"2026-01-01 00:00:00",)"
                      R"("finished_at":{"String":"","Valid":false},"error_message":""})");
}

}  // namespace
}  // namespace varnel::database::queries
