#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/base/context.hpp"
#include "internal/log/log.hpp"
#include "internal/server/handlers_workflows.hpp"
#include "internal/server/json_error.hpp"
#include "internal/server/server.hpp"
#include "internal/server/workflows_view.hpp"
#include "internal/workflow/executor.hpp"

namespace varnel::server {

namespace {

using database::queries::WorkflowEdge;
using database::queries::WorkflowNode;
using database::queries::WorkflowRun;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kDetailPage = "workflows_detail.html";
constexpr std::int64_t kDetailRuns = 20;
constexpr std::int64_t kApiRuns = 50;
// A run started by hand ends by this deadline at the latest.
constexpr auto kRunDeadline = std::chrono::hours(24);

json runView(const WorkflowRun& r) {
  return {{"ID", r.ID},
          {"TriggerType", r.TriggerType},
          {"State", r.State},
          {"IsRunning", r.State == "RUNNING"},
          {"StartedAt", r.StartedAt},
          {"FinishedAt", r.FinishedAt.Valid ? r.FinishedAt.String : "\u2014"},
          {"ErrorMessage", r.ErrorMessage}};
}

void handleWorkflowDetail(Server& s, http::Request& req, http::Response& res) {
  auto w = s.queries().GetWorkflow(req.ctx, req.pathParam("id"));
  if (!w) return http::redirect(res, "/workflows", 303);
  // A failed read shows an empty list.
  auto nodes = s.queries().ListWorkflowNodes(req.ctx, w->ID).value_or(std::vector<WorkflowNode>{});
  auto edges = s.queries().ListWorkflowEdges(req.ctx, w->ID).value_or(std::vector<WorkflowEdge>{});
  auto runs = s.queries()
                  .ListWorkflowRuns(req.ctx, {w->ID, kDetailRuns})
                  .value_or(std::vector<WorkflowRun>{});
  auto runList = json::array();
  for (const auto& r : runs)
    runList.push_back(runView(r));
  auto data = s.pageData(req, "workflows");
  data["Title"] = w->Name + " \u2014 Workflow";
  data["Workflow"] = wfview::workflow(*w);
  data["Nodes"] = wfview::nodes(nodes);
  data["Edges"] = wfview::edges(edges);
  data["NodeCount"] = nodes.size();
  data["EdgeCount"] = edges.size();
  data["HasNodes"] = !nodes.empty();
  data["Runs"] = std::move(runList);
  data["HasRuns"] = !runs.empty();
  data["PageData_html"] = wfview::graphScriptData(w->ID, nodes, edges);
  s.renderPage(res, 200, kDetailPage, data);
}

void handleWorkflowRun(Server& s, http::Request& req, http::Response& res) {
  auto w = s.queries().GetWorkflow(req.ctx, req.pathParam("id"));
  if (!w) return Server::jsonResp(res, 404, errorOnly("workflow not found"));
  // The run lives on its own task under a fresh context: the request's end does not touch
  // it, and the shutdown neither cancels nor awaits it.
  std::thread([executor = s.wfExecutor(), id = w->ID, name = w->Name] {
    auto [ctx, cancel] = base::withTimeout(base::Context::background(), kRunDeadline);
    auto result = executor->RunWorkflow(ctx, id, "manual");
    if (!result.Err)
      log::error()
          .err(result.Err.error())
          .str("workflow", name)
          .str("run_id", result.RunID)
          .msg("Workflow run failed");
    cancel();
  }).detach();
  log::info().str("id", w->ID).str("name", w->Name).msg("Workflow run triggered");
  Server::jsonResp(res, 200, ordered_json{{"status", "ok"}});
}

void handleWorkflowRunCancel(Server& s, http::Request& req, http::Response& res) {
  const std::string runID = req.pathParam("id");
  s.wfExecutor()->CancelRun(runID);
  log::info().str("run_id", runID).msg("Workflow run cancelled");
  Server::jsonResp(res, 200, ordered_json{{"status", "ok"}});
}

template <typename Row>
void writeRows(http::Response& res, const base::Result<std::vector<Row>>& rows,
               std::string_view failure) {
  if (!rows) return Server::jsonResp(res, 500, errorOnly(failure));
  auto list = ordered_json::array();
  for (const auto& row : *rows)
    list.push_back(row);
  Server::jsonResp(res, 200, list);
}

void handleWorkflowRuns(Server& s, http::Request& req, http::Response& res) {
  writeRows(res, s.queries().ListWorkflowRuns(req.ctx, {req.pathParam("id"), kApiRuns}),
            "failed to list runs");
}

void handleWorkflowRunNodes(Server& s, http::Request& req, http::Response& res) {
  writeRows(res, s.queries().ListWorkflowRunNodes(req.ctx, req.pathParam("id")),
            "failed to list run nodes");
}

}  // namespace

void addWorkflowRunsRoutes(Server& server, http::Group& signedIn) {
  signedIn.get("/workflows/{id}", bindHandler<handleWorkflowDetail>(server));
  signedIn.post("/api/workflows/{id}/run", bindHandler<handleWorkflowRun>(server));
  signedIn.post("/api/workflows/runs/{id}/cancel", bindHandler<handleWorkflowRunCancel>(server));
  signedIn.get("/api/workflows/{id}/runs", bindHandler<handleWorkflowRuns>(server));
  signedIn.get("/api/workflows/runs/{id}/nodes", bindHandler<handleWorkflowRunNodes>(server));
}

}  // namespace varnel::server
