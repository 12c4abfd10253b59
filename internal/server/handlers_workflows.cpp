/*
 * Serves the workflow list, the create and edit forms, and the JSON calls that add, change and
 * delete a workflow's nodes and edges. Form posts end in a redirect, or in the same page with an
 * error and status 422 when the name is blank. The JSON calls decode the body strictly, fill in
 * defaults, write through the queries and answer with a small status object. Node bodies are also
 * checked by the handler registered for their type before anything is stored. Database failures
 * are logged in full, while the write calls answer with a fixed text.
 */
#include "internal/server/handlers_workflows.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "internal/base/random.hpp"
#include "internal/base/strings.hpp"
#include "internal/http/form.hpp"
#include "internal/log/log.hpp"
#include "internal/server/handler_env.hpp"
#include "internal/server/json_error.hpp"
#include "internal/server/schedule_view.hpp"
#include "internal/server/workflows_view.hpp"
#include "internal/workflow/registry.hpp"
#include "internal/workflow/run_states.hpp"

namespace varnel::server {

namespace {

using database::queries::WorkflowEdge;
using database::queries::WorkflowNode;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kWorkflowsListPage = "workflows_list.html";
constexpr std::string_view kWorkflowsFormPage = "workflows_form.html";

// The mark before a last run's start time; none for a state without one.
json runMark(const std::string& state) {
  // The U+FE0E after the running symbol is a variation selector that asks for the plain text form
  // instead of an emoji.
  struct Mark {
    const char* state;
    const char* symbol;
    const char* cls;
  };
  static constexpr Mark kMarks[] = {{workflow::kRunCompleted, "\u2713", "mark-completed"},
                                    {workflow::kRunFailed, "\u2717", "mark-failed"},
                                    {workflow::kRunRunning, "\u25B6\uFE0E", "mark-running"},
                                    {workflow::kRunCancelled, "\u2298", "mark-cancelled"}};
  for (const auto& m : kMarks)
    if (state == m.state) return {{"Symbol", m.symbol}, {"Class", m.cls}};
  // Becomes JSON null, so the row keeps its state and start time but has no symbol.
  return nullptr;
}

json workflowListRow(const HandlerEnv& env, const http::Request& req,
                     const database::queries::Workflow& w) {
  json row = wfview::workflow(w);
  // Set first, so a workflow without a run, or whose run cannot be read, still gets its row with a
  // null LastRun.
  row["LastRun"] = nullptr;
  if (auto run = env.queries.GetLatestWorkflowRun(req.ctx, w.ID); run) {
    // The start time is cut to its first 16 characters: "2026-12-14T16:05:09Z" would become
    // "2026-12-14T16:05". A shorter text is kept whole, as substr from 0 does not throw.
    row["LastRun"] = {{"State", run->State},
                      {"Started", run->StartedAt.substr(0, 16)},
                      {"Mark", runMark(run->State)}};
  }
  return row;
}

void handleWorkflowsList(const HandlerEnv& env, http::Request& req, http::Response& res) {
  auto rows = json::array();
  // A failed read is logged and the page is still sent with status 200, looking as if there were
  // no workflows.
  if (auto list = env.queries.ListWorkflows(req.ctx); !list) {
    log::error().err(list.error()).msg("Failed to list workflows");
  } else {
    for (const auto& w : *list)
      rows.push_back(workflowListRow(env, req, w));
  }
  auto data = pageData(req, "workflows");
  data["Title"] = "Workflows";
  // Has to be worked out before rows is moved away on the next line.
  data["HasWorkflows"] = !rows.empty();
  data["Workflows"] = std::move(rows);
  env.renderPage(res, 200, kWorkflowsListPage, data);
}

// The form page; the node, edge and pair lists only when editing.
void renderForm(const HandlerEnv& env, const http::Request& req, http::Response& res, int status,
                const database::queries::Workflow& w, bool editing, std::string_view error) {
  auto data = pageData(req, "workflows");
  data["Title"] = editing ? "Edit Workflow" : "New Workflow";
  data["Editing"] = editing;
  // The record may be one that was never stored, such as the values entered in a refused create
  // form.
  data["Workflow"] = wfview::workflow(w);
  if (!error.empty()) data["Error"] = std::string(error);
  if (editing) {
    // A failed read shows an empty list.
    auto nodes = env.queries.ListWorkflowNodes(req.ctx, w.ID).value_or(std::vector<WorkflowNode>{});
    auto edges = env.queries.ListWorkflowEdges(req.ctx, w.ID).value_or(std::vector<WorkflowEdge>{});
    auto pairs = env.queries.ListTransferPairs(req.ctx);
    // An ordered array keeps id before name in the output; plain json would sort the keys.
    ordered_json pairList = ordered_json::array();
    if (pairs)
      for (const auto& p : *pairs)
        pairList.push_back({{"id", p.ID}, {"name", p.Name}});
    auto types = json::array();
    // The choice of node types comes from the registry, the same place readNode looks a type up,
    // so each type offered here is one it can find.
    for (const auto& t : env.wfRegistry->Types())
      types.push_back(t);
    data["Nodes"] = wfview::nodes(nodes);
    data["Edges"] = wfview::edges(edges);
    data["HasNodes"] = !nodes.empty();
    data["HasEdges"] = !edges.empty();
    data["NodeTypes"] = std::move(types);
    addScheduleBuilderRanges(data);
    data["PageData_html"] = wfview::graphScriptData(w.ID, nodes, edges, {{"pairs", pairList}});
  }
  env.renderPage(res, status, kWorkflowsFormPage, data);
}

// Only a multipart body can fail to parse; an urlencoded one skips what it cannot read.
bool formReadable(const http::Request& req) {
  // The order matters: multipart() is asked only when the media type is multipart, so other bodies
  // count as readable without it.
  return req.mediaType() != "multipart/form-data" || req.multipart().has_value();
}

// Names and descriptions are trimmed, so a name of spaces counts as empty in the handlers' checks.
// Enabled is 1 only for the exact value "1"; an unticked box is absent from the form and gives 0.
struct WorkflowForm {
  std::string name, description;
  std::int64_t enabled = 0;

  static WorkflowForm read(const http::Request& req) {
    return {std::string(base::trimSpace(req.formValue("name"))),
            std::string(base::trimSpace(req.formValue("description"))),
            req.formValue("enabled") == "1" ? 1 : 0};
  }
};

void handleWorkflowForm(const HandlerEnv& env, http::Request& req, http::Response& res) {
  database::queries::Workflow w;
  // A new workflow is offered as enabled; without this the form would show whatever the record
  // type starts with.
  w.Enabled = 1;
  renderForm(env, req, res, 200, w, false, "");
}

void handleWorkflowCreate(const HandlerEnv& env, http::Request& req, http::Response& res) {
  if (!formReadable(req)) return http::writeError(res, 400, "Bad request");
  const std::string id = base::newUUID();
  auto f = WorkflowForm::read(req);
  if (f.name.empty()) {
    // Nothing was stored yet, so the page is filled from the form and the user does not lose the
    // description. The ID is left out because no such workflow exists.
    database::queries::Workflow entered;
    entered.Name = f.name;
    entered.Description = f.description;
    entered.Enabled = f.enabled;
    return renderForm(env, req, res, 422, entered, false, "Name is required");
  }
  // The values are matched by position: the id comes first here but last in UpdateWorkflow.
  // Swapping two of the strings would still compile.
  if (auto st = env.queries.CreateWorkflow(req.ctx, {id, f.name, f.description, f.enabled}); !st) {
    log::error().err(st.error()).msg("Failed to create workflow");
    return http::writeError(res, 500, "Failed to create workflow");
  }
  log::info().str("id", id).str("name", f.name).msg("Workflow created");
  // Written only after the insert succeeded, so the audit log does not list workflows that were
  // never created.
  env.auditLog(req, {"workflow", id, f.name, "create", "Created workflow"});
  // 303 makes the browser fetch the edit page with GET, so reloading it does not create a second
  // workflow.
  http::redirect(res, "/workflows/" + http::escapePathSegment(id) + "/edit", 303);
}

void handleWorkflowEditForm(const HandlerEnv& env, http::Request& req, http::Response& res) {
  auto w = env.queries.GetWorkflow(req.ctx, req.pathParam("id"));
  // Any failed lookup leads back to the list, whether the id is unknown or the read itself failed.
  if (!w) return http::redirect(res, "/workflows", 303);
  renderForm(env, req, res, 200, *w, true, "");
}

void handleWorkflowUpdate(const HandlerEnv& env, http::Request& req, http::Response& res) {
  if (!formReadable(req)) return http::writeError(res, 400, "Bad request");
  const std::string id = req.pathParam("id");
  auto f = WorkflowForm::read(req);
  if (f.name.empty()) {
    // The refused page shows the stored record, not what was entered.
    database::queries::Workflow stored;
    if (auto w = env.queries.GetWorkflow(req.ctx, id); w) stored = *w;
    // Set from the path even if the read failed, because renderForm loads the nodes and edges by
    // this ID.
    stored.ID = id;
    return renderForm(env, req, res, 422, stored, true, "Name is required");
  }
  if (auto st = env.queries.UpdateWorkflow(req.ctx, {f.name, f.description, f.enabled, id}); !st) {
    log::error().err(st.error()).msg("Failed to update workflow");
    return http::writeError(res, 500, "Failed to update workflow");
  }
  log::info().str("id", id).str("name", f.name).msg("Workflow updated");
  env.auditLog(req, {"workflow", id, f.name, "update", "Updated workflow"});
  http::redirect(res, "/workflows/" + http::escapePathSegment(id) + "/edit", 303);
}

void handleWorkflowDelete(const HandlerEnv& env, http::Request& req, http::Response& res) {
  const std::string id = req.pathParam("id");
  // A failure is only logged: the browser is sent back to the list either way, and the audit row
  // is written just for a delete that went through. Its name field is empty, as the record is not
  // read beforehand.
  if (auto st = env.queries.DeleteWorkflow(req.ctx, id); !st) {
    log::error().err(st.error()).msg("Failed to delete workflow");
  } else {
    log::info().str("id", id).msg("Workflow deleted");
    env.auditLog(req, {"workflow", id, "", "delete", "Deleted workflow"});
  }
  http::redirect(res, "/workflows", 303);
}

// Reads JSON members the way a typed decoder does: absent or null leaves the default, a
// member of another type makes the whole body unreadable, unknown members are ignored.
class Body {
 public:
  // Has to run before the readers. Parsing without exceptions yields a discarded value for broken
  // text; valid JSON that is not an object, such as [] or 5, is refused too.
  bool parse(std::string_view text) {
    doc_ = json::parse(text, nullptr, false);
    return !doc_.is_discarded() && doc_.is_object();
  }
  // True means "nothing wrong", not "found": out is left alone when the member is absent or null,
  // so the caller's default stands. The other readers work the same way.
  bool text(std::string_view key, std::string& out) const {
    const json* v = member(key);
    if (!v) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
  }
  // Whole numbers are accepted as well, so 10 and 10.5 both serve as a position.
  bool number(std::string_view key, double& out) const {
    const json* v = member(key);
    if (!v) return true;
    if (!v->is_number()) return false;
    out = v->get<double>();
    return true;
  }
  bool integer(std::string_view key, std::int64_t& out) const {
    const json* v = member(key);
    if (!v) return true;
    // The parser stores non-negative integers as unsigned, so the upper bound is checked before
    // converting: 9223372036854775807 passes, and 9223372036854775808 is refused instead of
    // wrapping to a negative. Negative integers take the other branch, and 2.0 is refused because
    // it is a floating-point value.
    if (v->is_number_unsigned()) {
      if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
    } else if (!v->is_number_integer()) {
      return false;
    }
    out = v->get<std::int64_t>();
    return true;
  }

 private:
  // The pointer refers into doc_, so it is good only until the next parse.
  const json* member(std::string_view key) const {
    auto it = doc_.find(key);
    return it == doc_.end() || it->is_null() ? nullptr : &*it;
  }
  json doc_;
};

// Each request starts from these defaults. An update that omits the position therefore moves the
// node to 0, 0, and callers have to send the whole node, not only what changed.
struct NodeBody {
  std::string type, label, config;
  double positionX = 0, positionY = 0;
};

// Steps shared by add and update: decode, require type and label, default the
// configuration, and let the node type check it. Writes the 400 answer on failure.
std::optional<NodeBody> readNode(const HandlerEnv& env, const http::Request& req,
                                 http::Response& res) {
  Body body;
  NodeBody n;
  // Reading stops at the first member of a wrong type. Whatever was filled in by then is dropped
  // with n.
  if (!body.parse(req.body) || !body.text("type", n.type) || !body.text("label", n.label) ||
      !body.text("config", n.config) || !body.number("position_x", n.positionX) ||
      !body.number("position_y", n.positionY)) {
    env.jsonResp(res, 400, errorOnly("invalid JSON"));
    return std::nullopt;
  }
  if (n.type.empty() || n.label.empty()) {
    env.jsonResp(res, 400, errorOnly("type and label required"));
    return std::nullopt;
  }
  // Done before the validation, so the node type judges the same text that is stored. It covers an
  // absent, a null and an empty config alike.
  if (n.config.empty()) n.config = "{}";
  // An unknown type is answered with the registry's own message and never reaches the database.
  auto handler = env.wfRegistry->Get(n.type);
  if (!handler) {
    env.jsonResp(res, 400, errorOnly(handler.error().message()));
    return std::nullopt;
  }
  if (auto st = (*handler)->Validate(n.config); !st) {
    env.jsonResp(res, 400, errorOnly("config: " + st.error().message()));
    return std::nullopt;
  }
  return n;
}

void handleWorkflowAddNode(const HandlerEnv& env, http::Request& req, http::Response& res) {
  auto n = readNode(env, req, res);
  // readNode has already written the 400 answer, so there is nothing to add.
  if (!n) return;
  const std::string workflowID = req.pathParam("id");
  const std::string nodeID = base::newUUID();
  if (auto st = env.queries.CreateWorkflowNode(
          req.ctx, {nodeID, workflowID, n->type, n->label, n->config, n->positionX, n->positionY});
      !st) {
    log::error().err(st.error()).msg("Failed to create workflow node");
    return env.jsonResp(res, 500, errorOnly("failed to create node"));
  }
  log::info()
      .str("workflow_id", workflowID)
      .str("node_id", nodeID)
      .str("type", n->type)
      .msg("Workflow node added");
  env.jsonOrdered(res, 200, ordered_json{{"id", nodeID}, {"status", "ok"}});
}

void handleWorkflowUpdateNode(const HandlerEnv& env, http::Request& req, http::Response& res) {
  auto n = readNode(env, req, res);
  if (!n) return;
  const std::string nodeID = req.pathParam("nodeID");
  // The node's id goes last here, while CreateWorkflowNode takes it first.
  if (auto st = env.queries.UpdateWorkflowNode(
          req.ctx, {n->type, n->label, n->config, n->positionX, n->positionY, nodeID});
      !st) {
    log::error().err(st.error()).msg("Failed to update workflow node");
    return env.jsonResp(res, 500, errorOnly("failed to update node"));
  }
  log::info().str("node_id", nodeID).str("type", n->type).msg("Workflow node updated");
  env.jsonOrdered(res, 200, ordered_json{{"status", "ok"}});
}

void handleWorkflowDeleteNode(const HandlerEnv& env, http::Request& req, http::Response& res) {
  const std::string nodeID = req.pathParam("nodeID");
  if (auto st = env.queries.DeleteWorkflowNode(req.ctx, nodeID); !st) {
    log::error().err(st.error()).msg("Failed to delete workflow node");
    return env.jsonResp(res, 500, errorOnly("failed to delete node"));
  }
  log::info().str("node_id", nodeID).msg("Workflow node deleted");
  env.jsonOrdered(res, 200, ordered_json{{"status", "ok"}});
}

void handleWorkflowAddEdge(const HandlerEnv& env, http::Request& req, http::Response& res) {
  Body body;
  database::queries::CreateWorkflowEdgeParams e;
  // The members are decoded straight into the query's parameters, so an absent sort_order keeps
  // the value the parameter type starts with.
  if (!body.parse(req.body) || !body.text("from_node_id", e.FromNodeID) ||
      !body.text("to_node_id", e.ToNodeID) || !body.text("source_port", e.SourcePort) ||
      !body.integer("sort_order", e.SortOrder))
    return env.jsonResp(res, 400, errorOnly("invalid JSON"));
  if (e.FromNodeID.empty() || e.ToNodeID.empty())
    return env.jsonResp(res, 400, errorOnly("from_node_id and to_node_id required"));
  // An absent, null or empty port all become "default", so an edge is not stored with a blank
  // port.
  if (e.SourcePort.empty()) e.SourcePort = "default";
  // The id is made here and the workflow is taken from the path; members of those names in the
  // body are ignored.
  e.ID = base::newUUID();
  e.WorkflowID = req.pathParam("id");
  if (auto st = env.queries.CreateWorkflowEdge(req.ctx, e); !st) {
    log::error().err(st.error()).msg("Failed to create workflow edge");
    return env.jsonResp(res, 500, errorOnly("failed to create edge"));
  }
  log::info().str("workflow_id", e.WorkflowID).str("edge_id", e.ID).msg("Workflow edge added");
  env.jsonOrdered(res, 200, ordered_json{{"id", e.ID}, {"status", "ok"}});
}

void handleWorkflowDeleteEdge(const HandlerEnv& env, http::Request& req, http::Response& res) {
  const std::string edgeID = req.pathParam("edgeID");
  if (auto st = env.queries.DeleteWorkflowEdge(req.ctx, edgeID); !st) {
    log::error().err(st.error()).msg("Failed to delete workflow edge");
    return env.jsonResp(res, 500, errorOnly("failed to delete edge"));
  }
  log::info().str("edge_id", edgeID).msg("Workflow edge deleted");
  env.jsonOrdered(res, 200, ordered_json{{"status", "ok"}});
}

}  // namespace

void addWorkflowsRoutes(const HandlerEnv& env, http::Group& signedIn) {
  // One constant copy serves all the routes below and lives as long as they do, independent of the
  // caller's env.
  auto shared = std::make_shared<const HandlerEnv>(env);
  signedIn.get("/workflows", bindEnv<handleWorkflowsList>(shared));
  signedIn.get("/workflows/new", bindEnv<handleWorkflowForm>(shared));
  signedIn.post("/workflows/new", bindEnv<handleWorkflowCreate>(shared));
  signedIn.get("/workflows/{id}/edit", bindEnv<handleWorkflowEditForm>(shared));
  signedIn.post("/workflows/{id}/edit", bindEnv<handleWorkflowUpdate>(shared));
  signedIn.post("/workflows/{id}/delete", bindEnv<handleWorkflowDelete>(shared));
  signedIn.post("/api/workflows/{id}/nodes", bindEnv<handleWorkflowAddNode>(shared));
  // The names in braces have to match those given to pathParam in the handlers, here "nodeID".
  signedIn.post("/api/workflows/{id}/nodes/{nodeID}/update",
                bindEnv<handleWorkflowUpdateNode>(shared));
  signedIn.post("/api/workflows/{id}/nodes/{nodeID}/delete",
                bindEnv<handleWorkflowDeleteNode>(shared));
  signedIn.post("/api/workflows/{id}/edges", bindEnv<handleWorkflowAddEdge>(shared));
  signedIn.post("/api/workflows/{id}/edges/{edgeID}/delete",
                bindEnv<handleWorkflowDeleteEdge>(shared));
  // The routes for workflow runs are added to the same signed-in group.
  addWorkflowRunsRoutes(env, signedIn);
}

}  // namespace varnel::server
