/*
 * Answers the dashboard page and two HTML fragments, and registers them beside the event stream.
 * Page and stats fragment go through the same counting helper and card renderer, so their figures
 * agree in form and meaning. The jobs fragment runs in a fixed order: query values become bounded
 * paging, the total caps the page, the rows are fetched, and live byte counts are laid over the
 * stored ones. A failed count degrades to 0, while a failed row query answers 500.
 */
#include "internal/server/handlers_dashboard.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/log/log.hpp"
#include "internal/server/dashboard_view.hpp"
#include "internal/server/handlers_jobs.hpp"
#include "internal/server/middleware/csrf.hpp"
#include "internal/server/paging.hpp"

namespace varnel::server {

namespace {

namespace q = database::queries;

// The four counts in their fixed order; a failed one counts 0 and is reported to onError
// with its log message.
template <typename OnError>
DashboardCounts countAll(const q::Queries& queries, const base::Context& ctx, OnError onError) {
  auto take = [&](base::Result<std::int64_t> r, const char* message) -> std::int64_t {
    if (r) return *r;
    onError(r.error(), message);
    return 0;
  };
  DashboardCounts c;
  c.connections = take(queries.CountConnections(ctx), "Failed to count connections");
  c.pairs = take(queries.CountTransferPairs(ctx), "Failed to count jobs");
  c.completed = take(queries.CountCompletedJobs(ctx), "Failed to count completed jobs");
  c.failed = take(queries.CountFailedJobs(ctx), "Failed to count failed jobs");
  return c;
}

void writeHtml(http::Response& resp, std::string html) {
  resp.status = 200;
  resp.headers.set("Content-Type", "text/html; charset=utf-8");
  resp.setBody(std::move(html));
}

// Still answers 200 when counts fail, with 0 on the affected cards. No job rows are passed to the
// template; they come from the jobs fragment.
void handleDashboard(const HandlerEnv& env, http::Request& req, http::Response& resp) {
  auto counts = countAll(env.queries, req.ctx, [](const base::Error& e, const char* message) {
    log::error().err(e).msg(message);
  });
  nlohmann::json data = {{"CSRFToken", middleware::GetToken(req)},
                         {"Active", "dashboard"},
                         {"Title", "Dashboard"},
                         {"ConnectionCount", counts.connections},
                         {"PairCount", counts.pairs},
                         {"CompletedCount", counts.completed},
                         {"FailedCount", counts.failed},
                         {"StatCards_html", renderStatCards(counts, false)}};
  env.renderPage(resp, 200, "dashboard.html", data);
}

void handleDashboardStats(const HandlerEnv& env, http::Request& req, http::Response& resp) {
  // Count failures stay unlogged here, so repeated polling of a failing database does not repeat
  // its messages.
  auto counts = countAll(env.queries, req.ctx, [](const base::Error&, const char*) {});
  writeHtml(resp, renderStatCards(counts, true));
}

void handleDashboardJobs(const HandlerEnv& env, http::Request& req, http::Response& resp) {
  JobTable table;
  table.paging = clampJobTablePaging(queryNumber(req.queryValue("page")),
                                     queryNumber(req.queryValue("per_page")));
  // An unknown filter is ignored, not refused: the field stays empty and selects the unfiltered
  // count and list below.
  if (auto filter = req.queryValue("filter"); isJobTableFilter(filter)) table.filter = filter;
  table.total = table.filter.empty()
                    ? env.queries.CountAllJobs(req.ctx).value_or(0)
                    : env.queries.CountJobsByState(req.ctx, table.filter).value_or(0);
  // Needs the total and must come before offset(), which depends on the page. With 60 jobs at 25
  // per page, page 4 becomes 3 and the rows start at the 51st.
  table.paging.page = std::min(table.paging.page, lastPage(table.total, table.paging.perPage));
  const auto limit = table.paging.perPage, offset = table.paging.offset();
  if (!table.filter.empty()) {
    auto rows = env.queries.ListJobsByState(
        req.ctx, {.State = table.filter, .Limit = limit, .Offset = offset});
    if (!rows) {
      log::error().err(rows.error()).msg("failed to list jobs by state");
      return http::writeError(resp, 500, "Failed to load jobs");
    }
    for (const auto& row : *rows)
      table.rows.push_back(toListRow(row));
  } else {
    auto rows = env.queries.ListJobsPaginated(req.ctx, {.Limit = limit, .Offset = offset});
    if (!rows) {
      log::error().err(rows.error()).msg("failed to list jobs paginated");
      return http::writeError(resp, 500, "Failed to load jobs");
    }
    table.rows = std::move(*rows);
  }
  // Rows without a live figure keep the byte count from the database.
  for (auto& row : table.rows)
    if (auto bytes = runningJobBytes(env, row.ID, row.State)) row.DoneBytes = {*bytes, true};
  writeHtml(resp, renderJobTable(table));
}

}  // namespace

void addDashboardRoutes(const HandlerEnv& env, http::Group& g) {
  // One copy serves the four routes, so the handlers do not depend on the lifetime of the caller's
  // env.
  auto shared = std::make_shared<const HandlerEnv>(env);
  g.get("/dashboard", bindEnv<handleDashboard>(shared));
  g.get("/api/dashboard/stats", bindEnv<handleDashboardStats>(shared));
  g.get("/api/dashboard/jobs", bindEnv<handleDashboardJobs>(shared));
  g.get("/api/events", bindEnv<handleSSE>(shared));
}

}  // namespace varnel::server
