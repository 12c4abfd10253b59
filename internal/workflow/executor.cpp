/*
 * Runs a workflow graph breadth-first on the calling thread and records the run, its steps and its
 * variables in the store. RunWorkflow checks the graph, creates the run row and registers a cancel
 * function, then hands one Walk to walk, which calls step for the nodes it reaches, and to finish,
 * which turns what the Walk holds into the run's final state. mu_ guards the map of active runs,
 * through which CancelRun and ActiveRuns reach a run from other threads.
 */
#include "internal/workflow/executor.hpp"

#include <deque>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/random.hpp"
#include "internal/base/strings.hpp"
#include "internal/log/log.hpp"
#include "internal/workflow/run_states.hpp"

namespace varnel::workflow {

namespace {

// The nodes that are the target of no edge.
std::vector<std::string> findRoots(const Graph& graph) {
  std::unordered_set<std::string> targets;
  for (const auto& e : graph.edges)
    targets.insert(e.ToID);
  std::vector<std::string> roots;
  for (const auto& n : graph.nodes)
    if (!targets.contains(n.ID)) roots.push_back(n.ID);
  return roots;
}

// A later value replaces an earlier one of the same name, so the last node to set a variable wins.
void merge(VarMap& into, const VarMap& from) {
  for (const auto& [name, value] : from)
    into.insert_or_assign(name, value);
}

// Calls fn when the scope ends, however it ends.
template <typename F>
struct ScopeExit {
  F fn;
  ~ScopeExit() { fn(); }
};
template <typename F>
ScopeExit(F) -> ScopeExit<F>;

}  // namespace

// State of one run, local to RunWorkflow. err stays empty when a cancel stops the walk between
// nodes, so finish must look at the context too.
struct Executor::Walk {
  VarMap vars;
  std::set<std::string> ran;
  std::optional<base::Error> err;
};

scheduler::WorkflowRunResult Executor::RunWorkflow(const base::Context& ctx,
                                                   const std::string& workflowID,
                                                   const std::string& triggerType) {
  auto graph = store_.loadGraph(workflowID);
  if (!graph) return {"", base::fail(graph.error().wrap("load workflow graph"))};
  if (graph->nodes.empty()) return {"", base::fail("workflow has no nodes")};
  auto roots = findRoots(*graph);
  if (roots.empty())
    return {"", base::fail("workflow has no entry node (no node without incoming edges)")};

  auto runID = base::newUUID();
  if (auto st = store_.createRun(runID, workflowID, triggerType); !st)
    return {"", base::fail(st.error().wrap("create run"))};

  auto [runCtx, cancel] = base::withCancel(ctx);
  {
    std::lock_guard lock(mu_);
    active_[runID] = cancel;
  }
  // finish builds its result before this runs, so the cancel() here cannot make a completed run
  // look cancelled, and the run stays listed as active until finish is done.
  ScopeExit release{[&, cancel = cancel] {
    cancel();
    std::lock_guard lock(mu_);
    active_.erase(runID);
  }};

  log::info().str("run_id", runID).str("workflow_id", workflowID).msg("workflow started");
  (void)store_.updateRunState(runID, kRunRunning, "");
  Walk w;
  walk(runCtx, runID, *graph, roots, w);
  return finish(runCtx, runID, w);
}

// Breadth-first from all entry nodes together; a node runs at most once, the first time it
// reaches the front of the queue, with the variables known then.
void Executor::walk(const base::Context& ctx, const std::string& runID, const Graph& graph,
                    const std::vector<std::string>& roots, Walk& w) const {
  std::unordered_map<std::string, const GraphNode*> nodes;
  for (const auto& n : graph.nodes)
    nodes.emplace(n.ID, &n);
  std::unordered_map<std::string, std::vector<const GraphEdge*>> adjacency;
  for (const auto& e : graph.edges)
    adjacency[e.FromID].push_back(&e);

  std::deque<std::string> queue(roots.begin(), roots.end());
  // The context is checked between nodes; a cancel during a node stops the walk only once step
  // returns.
  while (!queue.empty() && !ctx.done()) {
    auto id = std::move(queue.front());
    queue.pop_front();
    auto node = nodes.find(id);
    // If A leads to B and C and both lead to D, D is queued twice; the second copy is dropped
    // here, as are edges to ids the graph lacks.
    if (w.ran.contains(id) || node == nodes.end()) continue;
    auto route = step(ctx, runID, *node->second, w);
    if (!route) return;
    // With the route "yes", edges on port "no" are not queued; a route that no edge carries just
    // ends this branch.
    for (const auto* e : adjacency[id])
      if (e->SourcePort == *route) queue.push_back(e->ToID);
  }
}

std::optional<std::string> Executor::step(const base::Context& ctx, const std::string& runID,
                                          const GraphNode& node, Walk& w) const {
  // The step row is written before the handler lookup, so a node of unknown type still leaves a
  // failed step.
  auto stepID = base::newUUID();
  (void)store_.createRunNode(stepID, runID, node, w.vars);
  auto handler = registry_->Get(node.Type);
  if (!handler) {
    (void)store_.updateRunNode(stepID, kRunFailed, {}, handler.error().message());
    w.err = handler.error().wrapf("node {}", base::quote(node.Label));
    return std::nullopt;
  }

  log::info()
      .str("run_id", runID)
      .str("node", node.Label)
      .str("type", node.Type)
      .msg("executing node");
  auto result = (*handler)->Execute(ctx, NodeInput{node.Config, w.vars});
  const VarMap none;
  const VarMap& out = result.Output ? result.Output->Vars : none;
  // Failed nodes count as run too, so a loop cannot repeat a failed transfer.
  w.ran.insert(node.ID);
  // Err is a status that tests true on success, so this is the failure branch.
  if (!result.Err) {
    const auto& err = result.Err.error();
    (void)store_.updateRunNode(stepID, kRunFailed, out, err.message());
    log::warn().str("run_id", runID).str("node", node.Label).err(err).msg("node failed");
    // Merged on failure too, so that a later decide node can test transfer.status.
    merge(w.vars, out);
    // A failed transfer is an outcome the graph can branch on; any other failure ends the run.
    if (node.Type != "transfer") {
      w.err = err.wrapf("node {} failed", base::quote(node.Label));
      return std::nullopt;
    }
  } else {
    merge(w.vars, out);
    (void)store_.updateRunNode(stepID, kRunCompleted, out, "");
    (void)store_.updateRunVariables(runID, w.vars);
  }
  if (result.Output && !result.Output->Route.empty()) return result.Output->Route;
  return "default";
}

scheduler::WorkflowRunResult Executor::finish(const base::Context& runCtx, const std::string& runID,
                                              const Walk& w) const {
  // The node error is tested before the context: a delay cut short by a cancel sets err and ends
  // FAILED, while a cancelled transfer sets none and ends CANCELLED.
  if (w.err) {
    (void)store_.updateRunState(runID, kRunFailed, w.err->message());
    log::warn().str("run_id", runID).err(*w.err).msg("workflow failed");
    return {runID, base::fail(*w.err)};
  }
  if (runCtx.done()) {
    (void)store_.updateRunState(runID, kRunCancelled, "workflow cancelled");
    log::info().str("run_id", runID).msg("workflow cancelled");
    return {runID, runCtx.err()};
  }
  (void)store_.updateRunState(runID, kRunCompleted, "");
  (void)store_.updateRunVariables(runID, w.vars);
  log::info()
      .str("run_id", runID)
      .integer("nodes_executed", static_cast<std::int64_t>(w.ran.size()))
      .msg("workflow completed");
  return {runID, {}};
}

void Executor::CancelRun(const std::string& runID) {
  std::lock_guard lock(mu_);
  if (auto it = active_.find(runID); it != active_.end()) it->second();
}

std::vector<std::string> Executor::ActiveRuns() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, cancel] : active_)
    ids.push_back(id);
  return ids;
}

std::shared_ptr<Executor> NewExecutor(std::shared_ptr<database::Conn> db,
                                      std::shared_ptr<const Registry> registry) {
  return std::make_shared<Executor>(std::move(db), std::move(registry));
}

}  // namespace varnel::workflow
