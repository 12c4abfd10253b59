/*
 * Serves the job page and the HTML fragment that lists a job's files. Both combine stored rows
 * with the engine's live view: the page replaces the stored byte count while the job runs, and the
 * list uses the engine to tell whether files are still being copied. Failed lookups of the pair or
 * of the files are left out of the output instead of failing the request; only a missing job sends
 * the page elsewhere.
 */
#include <nlohmann/json.hpp>

#include "internal/database/queries/job_states.hpp"
#include "internal/log/log.hpp"
#include "internal/server/handlers_jobs.hpp"
#include "internal/server/jobs_view.hpp"
#include "internal/server/middleware/csrf.hpp"
#include "internal/server/paging.hpp"
#include "internal/transfer/engine/engine.hpp"

namespace varnel::server {

namespace {

void handleJobDetail(const HandlerEnv& env, http::Request& req, http::Response& resp) {
  const std::string id = req.pathParam("id");
  auto job = env.queries.GetJob(req.ctx, id);
  if (!job) {
    log::error().str("id", id).err(job.error()).msg("Job not found");
    return http::redirect(resp, "/dashboard", 303);
  }
  JobPageInput in;
  in.job = *job;
  // Changes only the copy handed to the page; the stored row keeps its own count. The true marks
  // the nullable value as present.
  if (auto bytes = runningJobBytes(env, id, job->State)) in.job.DoneBytes = {*bytes, true};
  in.csrfToken = middleware::getCSRFCookie(req);
  // Without its pair the page still renders, with the name and connection ids left at their
  // defaults.
  if (auto pair = env.queries.GetTransferPair(req.ctx, job->PairID)) {
    in.pairName = pair->Name;
    in.srcConnectionID = pair->SrcConnectionID;
    in.dstConnectionID = pair->DstConnectionID;
  }
  env.renderPage(resp, 200, "jobs_detail.html", jobPageData(in));
}

template <typename Row>
std::vector<FileRow> fileRows(const std::vector<Row>& rows) {
  std::vector<FileRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows)
    out.push_back({r.SrcPath, r.State, r.ErrorMessage, r.SizeBytes});
  return out;
}

void handleJobFiles(const HandlerEnv& env, http::Request& req, http::Response& resp) {
  JobFilesList list;
  list.jobID = req.pathParam("id");
  // A cancelled job stays in the engine's table until its workers have wound down; its files
  // read as running only while its row does too.
  list.jobRunning = env.engine && env.engine->IsRunning(list.jobID);
  if (list.jobRunning) {
    auto job = env.queries.GetJob(req.ctx, list.jobID);
    list.jobRunning = job && database::queries::jobStateIsActive(job->State);
  }
  list.filter = req.queryValue("filter");
  list.paging = clampJobFilesPaging(queryNumber(req.queryValue("page")),
                                    queryNumber(req.queryValue("per_page")));
  const auto limit = list.paging.perPage, offset = list.paging.offset();
  // Generic because the two list queries need not return the same row type. On failure the rows
  // stay empty and the answer is still a 200.
  auto listed = [&](auto rows) {
    if (!rows) {
      log::error().err(rows.error()).msg("Failed to list job files");
      return;
    }
    list.rows = fileRows(*rows);
  };
  // The total has to be counted under the same filter as the rows, or the page count would not fit
  // the list.
  if (!list.filter.empty()) {
    list.total =
        env.queries.CountJobFilesByJobState(req.ctx, {list.jobID, list.filter}).value_or(0);
    listed(env.queries.ListJobFilesByStatePaginated(
        req.ctx, {.JobID = list.jobID, .State = list.filter, .Limit = limit, .Offset = offset}));
  } else {
    list.total = env.queries.CountJobFilesByJob(req.ctx, list.jobID).value_or(0);
    listed(env.queries.ListJobFilesPaginated(
        req.ctx, {.JobID = list.jobID, .Limit = limit, .Offset = offset}));
  }
  resp.status = 200;
  resp.headers.set("Content-Type", "text/html; charset=utf-8");
  resp.setBody(renderJobFiles(list));
}

}  // namespace

std::optional<std::int64_t> runningJobBytes(const HandlerEnv& env, const std::string& jobID,
                                            std::string_view state) {
  // The state is compared first, so a job that has ended keeps its stored count even while the
  // engine still holds it.
  if (state != database::queries::kJobRunning || !env.engine) return std::nullopt;
  return env.engine->CopiedBytes(jobID);
}

void addJobPageRoutes(const HandlerEnv& env, http::Group& g) {
  // Each route keeps its own copy of the environment, as the reference ends with this call.
  g.get("/jobs/{id}",
        [env](http::Request& req, http::Response& resp) { handleJobDetail(env, req, resp); });
  g.get("/api/jobs/{id}/files",
        [env](http::Request& req, http::Response& resp) { handleJobFiles(env, req, resp); });
}

}  // namespace varnel::server
