/*
 * Checks the backup listings and the clearing statements against a test database. The fill helper
 * builds one linked data set covering workflows, runs, connections, a pair with its job history
 * and the settings tables, with rows inserted out of order so that sorting shows. The tests then
 * list the tables, clear them in the restore's order inside a transaction, or delete only the
 * workflows to watch the cascade. Row counts per table show what went and what stayed.
 */
#include "internal/database/queries/backup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/database/queries/count_testing.hpp"
#include "internal/database/queries/fixture_testing.hpp"

namespace varnel::database::queries {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using testing::ids;

class BackupTest : public testing::QueriesTest {
 protected:
  std::int64_t count(const std::string& table) { return testing::countRows(*db_, ctx, table); }
  // The id doubles as the label. The position 0.5 shows that fractions survive the round trip, and
  // config is left out so that its default can be checked.
  void node(const std::string& id, const std::string& wf, const std::string& createdAt) {
    sql("INSERT INTO workflow_nodes (id, workflow_id, type, label, position_x, created_at) "
        "VALUES (?, ?, 'log', ?, 0.5, ?)",
        {id, wf, id, createdAt});
  }
  // Takes sort_order explicitly, so a test can make it disagree with the insertion order.
  void edge(const std::string& id, const std::string& wf, const std::string& from,
            const std::string& to, std::int64_t order) {
    sql("INSERT INTO workflow_edges (id, workflow_id, from_node_id, to_node_id, sort_order) "
        "VALUES (?, ?, ?, ?, ?)",
        {id, wf, from, to, order});
  }
  // Two workflows with nodes, edges and a run, a connection, a pair with a job and a file,
  // and a row in each settings table.
  void fill() {
    // B goes in before A, so a listing in insertion order would fail the expectations.
    sql("INSERT INTO workflows (id, name) VALUES ('wb', 'B'), ('wa', 'A')");
    node("b1", "wb", "2026-03-01 00:00:00");
    node("a2", "wa", "2026-03-02 00:00:00");
    node("a1", "wa", "2026-03-01 00:00:00");
    // The workflow wb has a single node, so its edge starts and ends there.
    edge("eb", "wb", "b1", "b1", 0);
    // Inserted with order 2 ahead of the edge with order 1, so the listing must swap them.
    edge("ea2", "wa", "a1", "a2", 2);
    edge("ea1", "wa", "a2", "a1", 1);
    sql("INSERT INTO workflow_runs (id, workflow_id) VALUES ('r1', 'wa')");
    sql("INSERT INTO workflow_run_nodes (id, run_id, node_id) VALUES ('rn1', 'r1', 'a1')");
    sql("INSERT INTO connections (id, name, protocol) VALUES ('c1', 'NAS', 'local')");
    // Both ends use connection c1, which makes the pair a witness for what happens when
    // connections are deleted.
    sql("INSERT INTO transfer_pairs (id, name, src_protocol, src_path, dst_protocol, dst_path, "
        "src_connection_id, dst_connection_id) "
        "VALUES ('p1', 'Nightly', 'local', '/a', 'local', '/b', 'c1', 'c1')");
    sql("INSERT INTO jobs (id, pair_id) VALUES ('j1', 'p1')");
    sql("INSERT INTO job_files (id, job_id, src_path, dst_path) VALUES ('f1', 'j1', 'x', 'x')");
    sql("INSERT INTO bandwidth_schedules (id, name) VALUES ('s1', 'Office')");
    sql("INSERT INTO settings (key, value) VALUES ('priority_ratio', '3'), ('encryption_key', "
        "'k')");
    sql("INSERT INTO email_settings (id) VALUES ('default')");
    sql("INSERT INTO notification_rules (id, pair_id) VALUES ('abc', 'p1')");
  }
};

TEST_F(BackupTest, EmptyTablesListEmpty) {
  // A new database already holds one notification rule, so it has to go before the listing can be
  // empty.
  sql("DELETE FROM notification_rules");
  auto nodes = q().ListAllWorkflowNodes(ctx);
  auto edges = q().ListAllWorkflowEdges(ctx);
  auto settings = q().ListAllSettings(ctx);
  auto rules = q().ListAllNotificationRules(ctx);
  ASSERT_TRUE(nodes && edges && settings && rules);
  EXPECT_THAT(*nodes, IsEmpty());
  EXPECT_THAT(*edges, IsEmpty());
  EXPECT_THAT(*settings, IsEmpty());
  EXPECT_THAT(*rules, IsEmpty());
}

TEST_F(BackupTest, Listings) {
  fill();
  auto nodes = q().ListAllWorkflowNodes(ctx);
  ASSERT_TRUE(nodes) << nodes.error().message();
  // Sorted by workflow first, so wa comes before wb although b1 was inserted first; within wa, a1
  // is a day older than a2.
  EXPECT_THAT(ids(*nodes), ElementsAre("a1", "a2", "b1"));
  EXPECT_EQ((*nodes)[0].WorkflowID, "wa");
  EXPECT_EQ((*nodes)[0].PositionX, 0.5);
  EXPECT_EQ((*nodes)[0].Config, "{}");

  auto edges = q().ListAllWorkflowEdges(ctx);
  ASSERT_TRUE(edges) << edges.error().message();
  EXPECT_THAT(ids(*edges), ElementsAre("ea1", "ea2", "eb"));

  auto settings = q().ListAllSettings(ctx);
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ(*settings,
            (std::vector<ListAllSettingsRow>{{"encryption_key", "k"}, {"priority_ratio", "3"}}));

  auto rules = q().ListAllNotificationRules(ctx);
  ASSERT_TRUE(rules) << rules.error().message();
  // Only "abc" was inserted by fill; "global" was there from the start and sorts after it.
  EXPECT_THAT(ids(*rules), ElementsAre("abc", "global"));
  EXPECT_EQ((*rules)[1].PairID, (NullString{"", true}));
}

// The restore's order inside one transaction; pairs and their job history stay.
TEST_F(BackupTest, ClearingInRestoreOrder) {
  fill();
  auto tx = db_->begin(ctx);
  ASSERT_TRUE(tx) << tx.error().message();
  // Statements issued through txq belong to the open transaction; q() itself is not tied to it.
  auto txq = q().WithTx(**tx);
  // The list order is the execution order: edges, nodes, workflows, then the tables that stand
  // apart from them. The methods share one signature, so a single member pointer type fits them
  // all.
  for (auto step : {&Queries::DeleteAllWorkflowEdges, &Queries::DeleteAllWorkflowNodes,
                    &Queries::DeleteAllWorkflows, &Queries::DeleteAllConnections,
                    &Queries::DeleteAllBandwidthSchedules, &Queries::DeleteAllSettings,
                    &Queries::DeleteAllEmailSettings, &Queries::DeleteAllNotificationRules}) {
    // A failing step ends the test here, before the commit is reached.
    auto st = (txq.*step)(ctx);
    ASSERT_TRUE(st) << st.error().message();
  }
  ASSERT_TRUE((*tx)->commit());

  // workflow_runs and workflow_run_nodes have no clearing step of their own; they must be empty
  // through the cascade from workflows.
  for (const char* table :
       {"workflow_edges", "workflow_nodes", "workflows", "workflow_runs", "workflow_run_nodes",
        "connections", "bandwidth_schedules", "settings", "email_settings", "notification_rules"}) {
    EXPECT_EQ(count(table), 0) << table;
  }
  // The pair named the deleted connection twice and must still exist, together with its job and
  // file.
  for (const char* table : {"transfer_pairs", "jobs", "job_files"}) {
    EXPECT_EQ(count(table), 1) << table;
  }
}

TEST_F(BackupTest, DeleteAllWorkflowsCascadesToRuns) {
  fill();
  // Nodes and edges are deliberately not cleared first, so their counts of zero come from the
  // cascade alone.
  ASSERT_TRUE(q().DeleteAllWorkflows(ctx));
  for (const char* table :
       {"workflows", "workflow_nodes", "workflow_edges", "workflow_runs", "workflow_run_nodes"}) {
    EXPECT_EQ(count(table), 0) << table;
  }
}

}  // namespace
}  // namespace varnel::database::queries
