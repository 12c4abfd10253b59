/*
 * Drives the workflow pages and their JSON interface through a signed-in client against a test
 * server, and checks the outcome both in the replies and by SQL on the server's database. The
 * fixture owns server and client; its helpers make workflows through the form, add nodes through
 * the interface and read values or audit rows back. A run goes on after its request was answered,
 * so the run test polls the run list or waits for a captured log line instead of looking once.
 */
#include "internal/server/handlers_workflows.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/database/queries/queries.hpp"
#include "internal/log/log.hpp"
#include "internal/server/server_testing.hpp"

namespace varnel::server {
namespace {

using nlohmann::json;
using testing::Client;
using testing::Reply;
using testing::TestServer;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// gtest builds a new fixture for each test, so each gets its own server and client. The tests
// count on starting empty: they compare total numbers of workflows and audit rows.
class Workflows : public ::testing::Test {
 protected:
  void SetUp() override { client_ = std::make_unique<Client>(ts_.signedIn()); }

  // Reads the varnel_csrf cookie at each call and sends its value back as the X-CSRF-Token header.
  // The empty default body serves run, cancel and delete, which take everything from the path.
  Reply postJson(const std::string& target, const std::string& body = "") {
    return client_->request(
        "POST", target, body,
        {"X-CSRF-Token: " + client_->cookie("varnel_csrf"), "Content-Type: application/json"});
  }

  // A workflow made through the form; its id from the redirect.
  std::string create(const std::string& name) {
    auto r = client_->postForm("/workflows/new", {{"name", name}, {"enabled", "1"}});
    EXPECT_EQ(r.status, 303);
    auto loc = r.header("Location");
    EXPECT_TRUE(loc.starts_with("/workflows/") && loc.ends_with("/edit")) << loc;
    // Drops the 11 characters of "/workflows/" in front and the 5 of "/edit" behind. For
    // "/workflows/abc/edit", 19 characters long, it takes 19 - 16 = 3 from position 11: "abc".
    return loc.substr(11, loc.size() - 16);
  }

  std::string addNode(const std::string& wf, const std::string& type, const std::string& label,
                      const json& config) {
    // The config travels as a string that holds JSON, so it is dumped on its own first and then
    // again inside the body. A nested object would be refused as "invalid JSON".
    auto r = postJson("/api/workflows/" + wf + "/nodes",
                      json{{"type", type}, {"label", label}, {"config", config.dump()}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).value("id", "");
  }

  // Returns the first column as text, with "NULL" for a null so that it can be told from an empty
  // string. A failing statement is printed with the failure.
  std::string sql1(const std::string& sql) {
    std::string out;
    EXPECT_TRUE(ts_.db()->queryOne(base::Context::background(), sql, {},
                                   [&](const database::Row& row) -> base::Status {
                                     out = row.isNull(0) ? "NULL" : row.getText(0);
                                     return {};
                                   }))
        << sql;
    return out;
  }

  // "action|entity_name|detail" of each workflow audit row, oldest first.
  std::vector<std::string> auditRows() {
    // Each entry joins five columns, such as "create|<id>|Nightly|Created workflow|admin".
    // Ordering by rowid keeps the rows in the order they were written, which the exact comparison
    // in the form test needs.
    std::vector<std::string> rows;
    EXPECT_TRUE(ts_.db()->query(
        base::Context::background(),
        "SELECT action, resource_id, entity_name, detail, username FROM audit_log "
        "WHERE resource = 'workflow' ORDER BY rowid",
        {}, [&](const database::Row& row) -> base::Status {
          rows.push_back(row.getText(0) + "|" + row.getText(1) + "|" + row.getText(2) + "|" +
                         row.getText(3) + "|" + row.getText(4));
          return {};
        }));
    return rows;
  }

  // Declared before client_, so the server is built first and destroyed last, after the client
  // that talks to it.
  TestServer ts_;
  std::unique_ptr<Client> client_;
};

// Follows one workflow from the empty list through create, edit and delete. The audit comparison
// at the end also proves that the two refused posts wrote no row, since it expects exactly four.
TEST_F(Workflows, FormCreatesUpdatesAndDeletesWithAuditRows) {
  auto empty = client_->get("/workflows");
  EXPECT_EQ(empty.status, 200);
  EXPECT_TRUE(has(empty.body, "No workflows yet."));
  EXPECT_TRUE(has(empty.body, "<title>Workflows — Varnel Handler</title>"));
  EXPECT_TRUE(has(empty.body, "class=\"active\">Workflows<"));

  auto blank = client_->get("/workflows/new");
  EXPECT_EQ(blank.status, 200);
  EXPECT_TRUE(has(blank.body, "name=\"enabled\" value=\"1\" checked"));
  EXPECT_TRUE(has(blank.body, "Create Workflow"));
  // The graph's script block belongs to the edit page; a workflow that is not yet stored has none.
  EXPECT_FALSE(has(blank.body, "id=\"workflow-data\""));

  // A blank name comes back with what was entered, trimmed, and the entered flag.
  auto refused =
      client_->postForm("/workflows/new", {{"name", "   "}, {"description", "  keep <me>  "}});
  EXPECT_EQ(refused.status, 422);
  EXPECT_TRUE(has(refused.body, "Name is required"));
  EXPECT_TRUE(has(refused.body, ">keep &lt;me&gt;</textarea>"));
  // The post left out "enabled", so the box comes back unchecked although a blank form starts with
  // it checked.
  EXPECT_FALSE(has(refused.body, "value=\"1\" checked"));

  auto made = client_->postForm(
      "/workflows/new", {{"name", "  Nightly  "}, {"description", " d "}, {"enabled", "1"}});
  ASSERT_EQ(made.status, 303);
  const std::string loc = made.header("Location");
  const std::string id = loc.substr(11, loc.size() - 16);
  // Joins the columns into one string, so a single comparison shows that name and description were
  // stored trimmed and the flag as 1.
  EXPECT_EQ(sql1("SELECT name || '|' || description || '|' || enabled FROM workflows WHERE id = '" +
                 id + "'"),
            "Nightly|d|1");

  auto edit = client_->get(loc);
  EXPECT_EQ(edit.status, 200);
  EXPECT_TRUE(has(edit.body, "Edit Workflow"));
  EXPECT_TRUE(has(edit.body, "Save Changes"));
  EXPECT_TRUE(has(edit.body, "No nodes yet. Add a trigger node to get started."));
  EXPECT_TRUE(has(edit.body, "<option value=\"decide\">decide</option>"));
  // The form does not offer this type, though the node interface accepts it, as the registry test
  // shows.
  EXPECT_FALSE(has(edit.body, "trigger_schedule"));
  EXPECT_TRUE(has(edit.body, "id=\"decide-value\" placeholder=\"e.g. success\""));

  // A refused update shows the stored record, not the entered values.
  auto noName = client_->postForm(loc, {{"name", ""}, {"description", "typed"}});
  EXPECT_EQ(noName.status, 422);
  EXPECT_TRUE(has(noName.body, "Name is required"));
  EXPECT_TRUE(has(noName.body, "value=\"Nightly\""));
  EXPECT_TRUE(has(noName.body, ">d</textarea>"));

  // Only "1" enables.
  auto saved = client_->postForm(loc, {{"name", " Weekly "}, {"enabled", "on"}});
  EXPECT_EQ(saved.status, 303);
  EXPECT_EQ(saved.header("Location"), loc);
  EXPECT_EQ(sql1("SELECT name || '|' || enabled FROM workflows WHERE id = '" + id + "'"),
            "Weekly|0");
  // Updating an unknown id is not refused: it redirects like a real update and leaves the
  // "update|nope|x" audit row expected below.
  EXPECT_EQ(client_->postForm("/workflows/nope/edit", {{"name", "x"}}).header("Location"),
            "/workflows/nope/edit");

  auto list = client_->get("/workflows");
  EXPECT_TRUE(has(list.body, "href=\"/workflows/" + id + "\""));
  EXPECT_TRUE(has(list.body, "Disabled"));
  EXPECT_TRUE(has(list.body, "Never"));

  auto del = client_->postForm("/workflows/" + id + "/delete", {});
  EXPECT_EQ(del.status, 303);
  EXPECT_EQ(del.header("Location"), "/workflows");
  EXPECT_EQ(sql1("SELECT count(*) FROM workflows"), "0");
  // With the record gone, its edit page redirects to the list.
  EXPECT_EQ(client_->get(loc).header("Location"), "/workflows");

  // The delete row has an empty name field, hence the two bars in a row.
  std::vector<std::string> expected = {
      "create|" + id + "|Nightly|Created workflow|admin",
      "update|" + id + "|Weekly|Updated workflow|admin",
      "update|nope|x|Updated workflow|admin",
      "delete|" + id + "||Deleted workflow|admin",
  };
  EXPECT_EQ(auditRows(), expected);
}

TEST_F(Workflows, UnreadableFormIsBadRequest) {
  // The header promises parts divided by "xyz" and the body has none, so reading the form fails
  // before any field is checked. The token is the valid one, which leaves the body as the cause of
  // the 400.
  auto r = client_->request("POST", "/workflows/new", "garbage",
                            {"X-CSRF-Token: " + client_->cookie("varnel_csrf"),
                             "Content-Type: multipart/form-data; boundary=xyz"});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Bad request\n");
}

TEST_F(Workflows, NodeBodiesAreCheckedThroughTheRegistry) {
  const std::string wf = create("W");
  const std::string url = "/api/workflows/" + wf + "/nodes";
  // The refused bodies also fix the order of the checks: JSON shape and field types, then type and
  // label, then whether the type is known, then its config. The "nope" body has no config either,
  // yet is answered with the unknown type. An array is valid JSON but refused like broken text,
  // while an extra key is ignored.
  struct Case {
    std::string body;
    int status;
    std::string error;  // empty: accepted
  } cases[] = {
      {"not json", 400, "invalid JSON"},
      {"[]", 400, "invalid JSON"},
      {R"({"type":"log","label":"L","config":{"message":"x"}})", 400, "invalid JSON"},
      {R"({"type":"log","label":"L","config":"{}","position_x":"1"})", 400, "invalid JSON"},
      {R"({"type":"","label":"L"})", 400, "type and label required"},
      {R"({"type":"log"})", 400, "type and label required"},
      {R"({"type":"nope","label":"L"})", 400, "unknown node type: nope"},
      {R"({"type":"log","label":"L"})", 400, "config: message template is required"},
      {R"({"type":"decide","label":"D","config":"{}"})", 400, "config: field is required"},
      {R"({"type":"log","label":"L","config":"{\"message\":\"x\"}","extra":[1]})", 200, ""},
      // The interface takes what the form would refuse.
      {R"({"type":"delay","label":"D","config":"{\"seconds\":\"0\"}"})", 200, ""},
      {R"({"type":"decide","label":"D","config":"{\"field\":\"transfer.status\",\"op\":\"==\"}"})",
       200, ""},
      {R"({"type":"trigger_schedule","label":"T","config":"{\"mode\":\"schedule\",\"schedule\":\"0 3 * * *\"}","position_x":1.5})",
       200, ""},
  };
  // Counts the accepted bodies, four of the thirteen here. The row count after the loop must equal
  // it, which shows that refused bodies stored nothing.
  int accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = postJson(url, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    auto body = json::parse(r.body);
    if (c.error.empty()) {
      ++accepted;
      ASSERT_EQ(body.size(), 2u);
      // Compared as raw text, because a parsed object would hide the order of the keys and the
      // closing newline.
      EXPECT_EQ(r.body.rfind("{\"id\":\"", 0), 0u) << r.body;
      EXPECT_TRUE(r.body.ends_with(",\"status\":\"ok\"}\n")) << r.body;
    } else {
      EXPECT_EQ(body, json({{"error", c.error}}));
    }
  }
  EXPECT_EQ(sql1("SELECT count(*) FROM workflow_nodes WHERE workflow_id = '" + wf + "'"),
            std::to_string(accepted));
  // The config is stored as the text that was sent, and a fractional position is kept as it is.
  EXPECT_EQ(sql1("SELECT config FROM workflow_nodes WHERE type = 'delay'"), "{\"seconds\":\"0\"}");
  EXPECT_EQ(sql1("SELECT position_x FROM workflow_nodes WHERE type = 'trigger_schedule'"), "1.5");

  // A missing workflow: the database refuses the row.
  auto orphan = postJson("/api/workflows/missing/nodes",
                         R"({"type":"log","label":"L","config":"{\"message\":\"m\"}"})");
  EXPECT_EQ(orphan.status, 500);
  EXPECT_EQ(orphan.body, "{\"error\":\"failed to create node\"}\n");
}

// Node requests carry a workflow id in the path, but the node id alone decides what changes. The
// two audit rows expected at the end come from the two create calls.
TEST_F(Workflows, NodeUpdateAndDeleteGoByNodeID) {
  const std::string wf = create("W");
  const std::string other = create("Other");
  const std::string node = addNode(wf, "log", "Say", {{"message", "hi"}});
  const std::string next = addNode(wf, "delay", "Wait", {{"seconds", "5"}});
  // Gives the node an edge, so that deleting the node later can show the edge going with it.
  auto edge = postJson("/api/workflows/" + wf + "/edges",
                       json{{"from_node_id", node}, {"to_node_id", next}}.dump());
  ASSERT_EQ(edge.status, 200);

  const std::string ok = "{\"status\":\"ok\"}\n";
  // The type may change, and another workflow's path changes the node all the same.
  auto changed = postJson("/api/workflows/" + other + "/nodes/" + node + "/update",
                          R"({"type":"delay","label":"Pause","config":"{\"seconds\":\"9\"}"})");
  EXPECT_EQ(changed.body, ok);
  // The last column is still wf: the update went through the other workflow's path but did not
  // move the node there.
  EXPECT_EQ(sql1("SELECT type || '|' || label || '|' || config || '|' || workflow_id FROM "
                 "workflow_nodes WHERE id = '" +
                 node + "'"),
            "delay|Pause|{\"seconds\":\"9\"}|" + wf);
  // An unknown node id is answered "ok" as well, provided the body passes the checks.
  EXPECT_EQ(postJson("/api/workflows/" + wf + "/nodes/unknown/update",
                     R"({"type":"log","label":"x","config":"{\"message\":\"m\"}"})")
                .body,
            ok);
  // The config is checked against the type in the same body, so an update is refused for bad
  // settings just as a new node is.
  auto bad = postJson("/api/workflows/" + wf + "/nodes/" + node + "/update",
                      R"({"type":"delay","label":"Pause","config":"{\"seconds\":\"-1\"}"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"config: seconds must be a positive integer\"}\n");

  // Deleting a node takes its edges with it.
  EXPECT_EQ(postJson("/api/workflows/" + wf + "/nodes/" + node + "/delete").body, ok);
  EXPECT_EQ(sql1("SELECT count(*) FROM workflow_edges"), "0");
  EXPECT_EQ(postJson("/api/workflows/" + wf + "/nodes/unknown/delete").body, ok);
  // Node and edge changes write no audit rows.
  EXPECT_EQ(auditRows().size(), 2u);
}

TEST_F(Workflows, EdgesDefaultTheirPort) {
  const std::string wf = create("W");
  const std::string a = addNode(wf, "log", "A", {{"message", "a"}});
  const std::string b = addNode(wf, "log", "B", {{"message", "b"}});
  const std::string url = "/api/workflows/" + wf + "/edges";
  // A sort_order must be a whole number: "1" as text and 1.5 are refused, while 0 is accepted
  // below. Either end missing gives the same message, whichever one it is.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"{", 400, "invalid JSON"},
      {json{{"from_node_id", a}, {"to_node_id", b}, {"sort_order", "1"}}.dump(), 400,
       "invalid JSON"},
      {json{{"from_node_id", a}, {"to_node_id", b}, {"sort_order", 1.5}}.dump(), 400,
       "invalid JSON"},
      {json{{"from_node_id", a}}.dump(), 400, "from_node_id and to_node_id required"},
      {json{{"to_node_id", b}, {"source_port", "yes"}}.dump(), 400,
       "from_node_id and to_node_id required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = postJson(url, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(json::parse(r.body), json({{"error", c.error}}));
  }
  // Sends no source_port, so the stored row shows the default being filled in.
  auto made = postJson(url, json{{"from_node_id", a}, {"to_node_id", b}, {"sort_order", 0}}.dump());
  ASSERT_EQ(made.status, 200);
  auto id = json::parse(made.body)["id"].get<std::string>();
  EXPECT_EQ(made.body, "{\"id\":\"" + id + "\",\"status\":\"ok\"}\n");
  EXPECT_EQ(sql1("SELECT source_port FROM workflow_edges WHERE id = '" + id + "'"), "default");
  // A loop back to the start is not refused.
  EXPECT_EQ(
      postJson(url, json{{"from_node_id", b}, {"to_node_id", a}, {"source_port", "no"}}.dump())
          .status,
      200);

  // The edit page carries the graph as JSON in a script block. The text is matched from the
  // opening tag on, so the key order and the empty "pairs" list are part of the check.
  auto page = client_->get("/workflows/" + wf + "/edit");
  EXPECT_TRUE(has(page.body, "data-node-id=\"" + a + "\""));
  EXPECT_TRUE(
      has(page.body,
          "<script type=\"application/json\" id=\"workflow-data\">{\"pairs\":[],\"workflowId\":\"" +
              wf + "\""));

  EXPECT_EQ(postJson(url + "/" + id + "/delete").body, "{\"status\":\"ok\"}\n");
  // Counts by id and not over the whole table, since the edge that leads back from b to a is still
  // there.
  EXPECT_EQ(sql1("SELECT count(*) FROM workflow_edges WHERE id = '" + id + "'"), "0");
  // Both nodes exist, so the unknown workflow in the path is what makes the insert fail.
  auto orphan =
      postJson("/api/workflows/missing/edges", json{{"from_node_id", a}, {"to_node_id", b}}.dump());
  EXPECT_EQ(orphan.status, 500);
  EXPECT_EQ(orphan.body, "{\"error\":\"failed to create edge\"}\n");
}

TEST_F(Workflows, PageTextIsEscapedForHtmlAndScript) {
  const std::string wf = create("<b>&\"x\"</b>");
  addNode(wf, "log", "</script><i>", {{"message", "<m>"}});
  for (const std::string& page :
       std::vector<std::string>{"/workflows", "/workflows/" + wf, "/workflows/" + wf + "/edit"}) {
    SCOPED_TRACE(page);
    auto r = client_->get(page);
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(has(r.body, "<b>&")) << r.body;
    EXPECT_FALSE(has(r.body, "</script><i>"));
  }
  auto detail = client_->get("/workflows/" + wf);
  EXPECT_TRUE(
      has(detail.body,
          "<title>&lt;b&gt;&amp;&quot;x&quot;&lt;/b&gt; — Workflow — Varnel Handler</title>"));
  EXPECT_TRUE(has(detail.body, "\\u003c/script\\u003e\\u003ci\\u003e"));
}

// Collects the log lines written while it lives.
class LogCapture {
 public:
  // Raises the level to Info and replaces the global log output. The lines may come from server
  // and run threads, so the sink takes the lock before it stores a copy of each.
  LogCapture() {
    log::setLevel(log::Level::Info);
    log::setOutput(log::Format::Json, [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // The installed sink holds this object's address, so stderr is put back before mu_ and lines_
  // are destroyed.
  ~LogCapture() {
    log::setLevel(log::Level::Disabled);
    log::setOutput(log::Format::Json, log::stderrSink());
  }
  // The first line holding every part, waiting up to five seconds for it.
  std::string waitFor(const std::vector<std::string>& parts) {
    for (int i = 0; i < 500; ++i) {
      {
        // The lock covers one scan and is released before the sleep; otherwise a thread that logs
        // would wait through the pause as well.
        std::lock_guard lock(mu_);
        for (const auto& l : lines_) {
          // All parts must stand in the same line; parts spread over several lines do not count as
          // a match.
          bool all = true;
          for (const auto& p : parts)
            all = all && has(l, p);
          if (all) return l;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Empty means that the time ran out, so callers compare the result with "".
    return "";
  }

 private:
  // Guards lines_, which the sink fills while waitFor reads it.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Covers a run from the post to the finished record: an unknown workflow, one without nodes, then
// a chain of two nodes whose run and steps are read back.
TEST_F(Workflows, RunAnswersAtOnceAndTheRunIsRecorded) {
  auto unknown = postJson("/api/workflows/nope/run");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "{\"error\":\"workflow not found\"}\n");

  const std::string wf = create("Chain");
  {
    // Installed before the post, so even a run that fails at once has its line caught.
    LogCapture logs;
    EXPECT_EQ(postJson("/api/workflows/" + wf + "/run").body, "{\"status\":\"ok\"}\n");
    EXPECT_NE(logs.waitFor({"\"message\":\"Workflow run failed\"", "workflow has no nodes",
                            "\"workflow\":\"Chain\""}),
              "");
  }
  // The failed start left no run behind, so the later check for exactly one run concerns the
  // second start alone.
  EXPECT_EQ(client_->get("/api/workflows/" + wf + "/runs").body, "[]\n");

  const std::string a = addNode(wf, "trigger", "Start", {{"mode", "manual"}});
  const std::string b = addNode(wf, "log", "Say", {{"message", "done"}});
  ASSERT_EQ(postJson("/api/workflows/" + wf + "/edges",
                     json{{"from_node_id", a}, {"to_node_id", b}}.dump())
                .status,
            200);
  // A disabled workflow runs by hand.
  ASSERT_EQ(client_->postForm("/workflows/" + wf + "/edit", {{"name", "Chain"}}).status, 303);
  // The edit post above left out "enabled", which stores the flag as 0. That post and the create
  // call make the two audit rows expected at the end.
  ASSERT_EQ(postJson("/api/workflows/" + wf + "/run").status, 200);

  nlohmann::ordered_json runs;
  // Polls for up to 500 rounds of 10 ms, about five seconds. The size is tested first, so runs[0]
  // is not touched while the list is empty. After a timeout the assertions below report the state
  // last seen.
  for (int i = 0; i < 500; ++i) {
    auto r = client_->get("/api/workflows/" + wf + "/runs");
    ASSERT_EQ(r.status, 200);
    runs = nlohmann::ordered_json::parse(r.body);
    if (runs.size() == 1 && runs[0]["state"] == "COMPLETED") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(runs.size(), 1u);
  const auto& run = runs[0];
  EXPECT_EQ(run["state"], "COMPLETED");
  EXPECT_EQ(run["trigger_type"], "manual");
  EXPECT_EQ(run["finished_at"]["Valid"], true);
  // Parsing into ordered_json kept the reply's own key order, so this comparison fixes the order
  // as well as the names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : run.items())
    keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "workflow_id", "trigger_type", "state", "variables",
                                      "started_at", "finished_at", "error_message"}));

  const std::string runID = run["id"];
  auto steps = json::parse(client_->get("/api/workflows/runs/" + runID + "/nodes").body);
  // One step for each node, in the order of the chain: the trigger first, then the log node it
  // leads to.
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0]["node_label"], "Start");
  EXPECT_EQ(steps[1]["node_type"], "log");
  EXPECT_EQ(steps[1]["started_at"]["Valid"], true);
  EXPECT_TRUE(steps[1]["started_at"]["String"].is_string());
  EXPECT_EQ(client_->get("/api/workflows/runs/unknown/nodes").body, "[]\n");

  // Cancelling an ended or unknown run changes nothing.
  for (const std::string& id : {runID, std::string("unknown")})
    EXPECT_EQ(postJson("/api/workflows/runs/" + id + "/cancel").body, "{\"status\":\"ok\"}\n");
  // The cancel call was answered "ok", yet the finished run keeps its state.
  EXPECT_EQ(sql1("SELECT state FROM workflow_runs WHERE id = '" + runID + "'"), "COMPLETED");

  auto detail = client_->get("/workflows/" + wf);
  EXPECT_EQ(detail.status, 200);
  // The run's id opens its steps: a button the keyboard reaches.
  EXPECT_TRUE(has(detail.body, "class=\"run-id\"><button type=\"button\" class=\"link-button\""));
  EXPECT_TRUE(has(detail.body, "aria-label=\"Show the node steps of run " + runID + "\">" + runID +
                                   "</button></td>"));
  EXPECT_TRUE(has(detail.body, "state-COMPLETED"));
  EXPECT_TRUE(has(detail.body, "<span class=\"label\">Nodes:</span>2"));
  EXPECT_TRUE(has(detail.body, "<span class=\"label\">Edges:</span>1"));
  // The run has ended, so the page offers nothing to cancel.
  EXPECT_FALSE(has(detail.body, ">Cancel</button>"));
  // Runs write no audit rows.
  EXPECT_EQ(auditRows().size(), 2u);
}

// Adds runs one by one to the same workflow and checks after each that the list shows the newest
// one's mark and start time. The rows are inserted by SQL, because states such as FAILED or
// PENDING would be hard to bring about through real runs.
TEST_F(Workflows, ListMarksTheNewestRunByState) {
  const std::string wf = create("W");
  struct Case {
    std::string state;
    std::string mark;  // empty: none
    // Text-presentation symbols, so each takes its class's colour (no colour emoji).
    std::string symbol;
  } cases[] = {{"COMPLETED", "mark-completed", "\u2713"},
               {"FAILED", "mark-failed", "\u2717"},
               {"RUNNING", "mark-running", "\u25B6\uFE0E"},
               {"CANCELLED", "mark-cancelled", "\u2298"},
               {"PENDING", "", ""}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    ++n;
    // Each run starts a day after the one before, so the row just added is the newest. The third
    // is r3, RUNNING, started 2026-03-03 10:20:30, and the list must show "2026-03-03 10:20"
    // without the seconds.
    ASSERT_TRUE(ts_.db()->exec(
        base::Context::background(),
        "INSERT INTO workflow_runs (id, workflow_id, state, started_at) VALUES (?, ?, ?, ?)",
        {"r" + std::to_string(n), wf, c.state, "2026-03-0" + std::to_string(n) + " 10:20:30"}));
    auto body = client_->get("/workflows").body;
    EXPECT_TRUE(has(body, "2026-03-0" + std::to_string(n) + " 10:20<")) << body;
    EXPECT_FALSE(has(body, "10:20:30"));
    if (!c.mark.empty()) {
      EXPECT_TRUE(has(body, "class=\"" + c.mark + "\">" + c.symbol + "</span>")) << body;
    }
    // The marks of the older runs must be gone, not just the new one present. For PENDING, which
    // has no mark, this means that none of the four may appear.
    for (const auto& other : cases) {
      if (other.mark.empty()) continue;
      EXPECT_EQ(has(body, "class=\"" + other.mark + "\""), other.mark == c.mark);
    }
  }
  // The detail page offers Cancel only for a running run.
  auto detail = client_->get("/workflows/" + wf);
  // Of the five runs r3 is the RUNNING one, so it has the cancel button, while r1, COMPLETED, has
  // none.
  EXPECT_TRUE(
      has(detail.body, "data-run-id=\"r3\" onclick=\"event.stopPropagation(); cancelRun(this)\""));
  EXPECT_FALSE(has(detail.body, "data-run-id=\"r1\" onclick=\"event.stopPropagation()"));
}

// Drops the run tables under a live server to make the reads fail. The workflow itself is still
// there, so what fails is the reading of runs and steps.
TEST_F(Workflows, RunListFailuresAnswer500) {
  const std::string wf = create("W");
  ASSERT_TRUE(ts_.db()->exec(base::Context::background(), "DROP TABLE workflow_run_nodes"));
  ASSERT_TRUE(ts_.db()->exec(base::Context::background(), "DROP TABLE workflow_runs"));
  // The reply carries a fixed message, not the database's own error text.
  auto runs = client_->get("/api/workflows/" + wf + "/runs");
  EXPECT_EQ(runs.status, 500);
  EXPECT_EQ(runs.body, "{\"error\":\"failed to list runs\"}\n");
  auto nodes = client_->get("/api/workflows/runs/x/nodes");
  EXPECT_EQ(nodes.status, 500);
  EXPECT_EQ(nodes.body, "{\"error\":\"failed to list run nodes\"}\n");
  // The pages show empty lists instead.
  EXPECT_EQ(client_->get("/workflows/" + wf).status, 200);
  // When its runs cannot be read, a workflow shows "Never", the same as one that has not been run.
  auto list = client_->get("/workflows");
  EXPECT_EQ(list.status, 200);
  EXPECT_TRUE(has(list.body, "Never"));
}

}  // namespace
}  // namespace varnel::server
