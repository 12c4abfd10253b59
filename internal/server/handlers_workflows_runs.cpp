/*
 * Serves the workflow detail page and the JSON interface that starts a run, cancels one, and lists
 * runs and their node steps. Reads go to the query layer, while starting and cancelling go to the
 * executor. A start is answered at once and the run goes on in a detached thread, so its outcome
 * shows in the run list or the log, not in the reply. The page shows a failed list read as empty,
 * whereas the list interface answers 500.
 */
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/base/context.hpp"
#include "internal/log/log.hpp"
#include "internal/server/handler_env.hpp"
#include "internal/server/handlers_workflows.hpp"
#include "internal/server/json_error.hpp"
#include "internal/server/workflows_view.hpp"
#include "internal/workflow/executor.hpp"
#include "internal/workflow/run_states.hpp"

namespace varnel::server {

namespace {

using database::queries::WorkflowEdge;
using database::queries::WorkflowNode;
using database::queries::WorkflowRun;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kDetailPage = "workflows_detail.html";
// Handed to ListWorkflowRuns together with the workflow id: the detail page passes this 20, the
// run-list interface the 50 below.
constexpr std::int64_t kDetailRuns = 20;
constexpr std::int64_t kApiRuns = 50;
// A run started by hand ends by this deadline at the latest.
constexpr auto kRunDeadline = std::chrono::hours(24);

// Shapes one run for the page template. A run without a finish time gets a dash, so the template
// needs no null case.
json runView(const WorkflowRun& r) {
  return {{"ID", r.ID},
          {"TriggerType", r.TriggerType},
          {"State", r.State},
          {"IsRunning", r.State == workflow::kRunRunning},
          {"StartedAt", r.StartedAt},
          {"FinishedAt", r.FinishedAt.Valid ? r.FinishedAt.String : "\u2014"},
          {"ErrorMessage", r.ErrorMessage}};
}

void handleWorkflowDetail(const HandlerEnv& env, http::Request& req, http::Response& res) {
  auto w = env.queries.GetWorkflow(req.ctx, req.pathParam("id"));
  if (!w) return http::redirect(res, "/workflows", 303);
  // A failed read shows an empty list.
  auto nodes = env.queries.ListWorkflowNodes(req.ctx, w->ID).value_or(std::vector<WorkflowNode>{});
  auto edges = env.queries.ListWorkflowEdges(req.ctx, w->ID).value_or(std::vector<WorkflowEdge>{});
  auto runs = env.queries.ListWorkflowRuns(req.ctx, {w->ID, kDetailRuns})
                  .value_or(std::vector<WorkflowRun>{});
  auto runList = json::array();
  for (const auto& r : runs)
    runList.push_back(runView(r));
  auto data = pageData(req, "workflows");
  data["Title"] = w->Name + " \u2014 Workflow";
  data["Workflow"] = wfview::workflow(*w);
  data["Nodes"] = wfview::nodes(nodes);
  data["Edges"] = wfview::edges(edges);
  data["NodeCount"] = nodes.size();
  data["EdgeCount"] = edges.size();
  data["HasNodes"] = !nodes.empty();
  data["Runs"] = std::move(runList);
  // Asks runs, not runList, which the line above has moved from.
  data["HasRuns"] = !runs.empty();
  data["PageData_html"] = wfview::graphScriptData(w->ID, nodes, edges);
  env.renderPage(res, 200, kDetailPage, data);
}

// The thread's closure holds its own copies of the executor handle, id and name, because w, req
// and res belong to this call and may be gone while the run still goes on.
void handleWorkflowRun(const HandlerEnv& env, http::Request& req, http::Response& res) {
  auto w = env.queries.GetWorkflow(req.ctx, req.pathParam("id"));
  if (!w) return env.jsonResp(res, 404, errorOnly("workflow not found"));
  // The run lives on its own task under a fresh context: the request's end does not touch
  // it, and the shutdown neither cancels nor awaits it.
  std::thread([executor = env.wfExecutor, id = w->ID, name = w->Name] {
    auto [ctx, cancel] = base::withTimeout(base::Context::background(), kRunDeadline);
    auto result = executor->RunWorkflow(ctx, id, "manual");
    // Err tests true on success, so the negation is the failure case. The reply has its own path,
    // so this log line is where the thread reports an error.
    if (!result.Err)
      log::error()
          .err(result.Err.error())
          .str("workflow", name)
          .str("run_id", result.RunID)
          .msg("Workflow run failed");
    cancel();
  }).detach();
  // Says that the run was triggered, not that it succeeded: a workflow without nodes gets the same
  // "ok" and then fails in the thread.
  log::info().str("id", w->ID).str("name", w->Name).msg("Workflow run triggered");
  env.jsonOrdered(res, 200, ordered_json{{"status", "ok"}});
}

void handleWorkflowRunCancel(const HandlerEnv& env, http::Request& req, http::Response& res) {
  // Here the path's id names a run, not a workflow. An unknown or already ended run gets the same
  // "ok".
  const std::string runID = req.pathParam("id");
  env.wfExecutor->CancelRun(runID);
  log::info().str("run_id", runID).msg("Workflow run cancelled");
  env.jsonOrdered(res, 200, ordered_json{{"status", "ok"}});
}

// Shared ending of the two list handlers. Each Row must convert to ordered_json, which keeps the
// keys in the order they were added. Starting from array() makes an empty result "[]" and not
// null.
template <typename Row>
void writeRows(const HandlerEnv& env, http::Response& res,
               const base::Result<std::vector<Row>>& rows, std::string_view failure) {
  if (!rows) return env.jsonResp(res, 500, errorOnly(failure));
  auto list = ordered_json::array();
  for (const auto& row : *rows)
    list.push_back(row);
  env.jsonOrdered(res, 200, list);
}

void handleWorkflowRuns(const HandlerEnv& env, http::Request& req, http::Response& res) {
  writeRows(env, res, env.queries.ListWorkflowRuns(req.ctx, {req.pathParam("id"), kApiRuns}),
            "failed to list runs");
}

void handleWorkflowRunNodes(const HandlerEnv& env, http::Request& req, http::Response& res) {
  writeRows(env, res, env.queries.ListWorkflowRunNodes(req.ctx, req.pathParam("id")),
            "failed to list run nodes");
}

}  // namespace

void addWorkflowRunsRoutes(const HandlerEnv& env, http::Group& signedIn) {
  // One copy of env serves the five routes. The {id} is a run's under /api/workflows/runs/ and a
  // workflow's in the other paths.
  auto shared = std::make_shared<const HandlerEnv>(env);
  signedIn.get("/workflows/{id}", bindEnv<handleWorkflowDetail>(shared));
  signedIn.post("/api/workflows/{id}/run", bindEnv<handleWorkflowRun>(shared));
  signedIn.post("/api/workflows/runs/{id}/cancel", bindEnv<handleWorkflowRunCancel>(shared));
  signedIn.get("/api/workflows/{id}/runs", bindEnv<handleWorkflowRuns>(shared));
  signedIn.get("/api/workflows/runs/{id}/nodes", bindEnv<handleWorkflowRunNodes>(shared));
}

}  // namespace varnel::server
