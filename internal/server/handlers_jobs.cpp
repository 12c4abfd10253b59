/*
 * Answers the POST actions on jobs: starting a pair's transfer, and cancelling, re-running,
 * resuming, deleting, prioritizing or clearing jobs. A handler takes its id or mode from the
 * request, asks the engine about live jobs and the queries about stored rows, then turns the
 * outcome into a status and a small body. Run and re-run go through startJob, which waits for the
 * job row and not for the transfer; resume holds its request until the job has ended. Delete and
 * clear publish their bus event only after the queries have succeeded.
 */
#include "internal/server/handlers_jobs.hpp"

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/database/queries/job_states.hpp"
#include "internal/http/form.hpp"
#include "internal/log/log.hpp"
#include "internal/server/json_error.hpp"
#include "internal/transfer/engine/engine.hpp"

namespace varnel::server {

namespace {

using nlohmann::json;

// Starts the pair's job on a task of its own, under a context that nothing cancels (the job
// outlives the request), and answers once the job row exists or could not be made: the row's
// id, or why not. Empty when the request ends first.
std::optional<base::Result<std::string>> startJob(std::shared_ptr<transfer::Engine> engine,
                                                  std::string pairID, const base::Context& ctx) {
  // Shared with the thread, because this call may return first when the request ends, and the row
  // callback still needs a live promise to fill.
  auto created = std::make_shared<std::promise<base::Result<std::string>>>();
  auto answer = created->get_future();
  // The detached thread owns its engine pointer and pair id, so neither depends on the request,
  // which may be gone long before RunJob returns.
  std::thread([engine = std::move(engine), pairID = std::move(pairID), created] {
    // RunJob has to report the row exactly once: a second set_value would throw, and with no
    // report the loop below would turn until the request ends.
    auto job =
        engine->RunJob(base::Context::background(), pairID,
                       [&](const base::Result<std::string>& row) { created->set_value(row); });
    if (!job)
      log::error().err(job.error()).str("pair_id", pairID).msg("failed to start job");
    else
      log::info().str("job_id", *job).str("pair_id", pairID).msg("job launched");
  }).detach();
  // A future cannot wait on the context as well, so the wait wakes every 50 ms to look at it.
  // Readiness is tested first, so an answer that is already there wins over a request that has
  // just ended. Returning empty does not stop the job.
  while (answer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
    if (ctx.done()) return std::nullopt;
  return answer.get();
}

// A pair that runs a job already is a conflict of the request, not a fault of the server.
int startRefusedStatus(const base::Error& err) {
  return err.is(base::ErrorKind::Busy) ? 409 : 500;
}

// The pair is looked up before a thread is started, so an unknown id gives 404 and leaves no job
// row behind. The 200 means that the row exists; how the transfer went is read from the job later.
void handlePairRun(const HandlerEnv& env, http::Request& req, http::Response& resp) {
  const std::string id = req.pathParam("id");
  if (id.empty()) return env.jsonResp(resp, 400, errorWithStatus("missing pair ID"));
  if (!env.queries.GetTransferPair(req.ctx, id))
    return env.jsonResp(resp, 404, errorWithStatus("job not found"));
  auto job = startJob(env.engine, id, req.ctx);
  if (!job) return;  // the client is gone
  // Two layers: an empty optional was a request that ended, while a Result without a value is a
  // start that was refused and still has a client to tell.
  if (!*job)
    return env.jsonResp(resp, startRefusedStatus(job->error()),
                        errorWithStatus(job->error().message()));
  env.jsonResp(resp, 200, {{"status", "ok"}, {"message", "transfer started"}});
}

// Only the engine is asked, so a stored job that has ended gets the same answer as an unknown id.
// That answer is a 200 as well; the caller has to read "status" in the body.
void handleJobCancel(const HandlerEnv& env, http::Request& req, http::Response& resp) {
  const std::string id = req.pathParam("id");
  if (id.empty()) return env.jsonResp(resp, 400, errorWithStatus("missing job ID"));
  if (!env.engine->CancelJob(id))
    return env.jsonResp(resp, 200, errorWithStatus("job not found or not running"));
  log::info().str("job_id", id).msg("Job cancelled by user");
  env.jsonResp(resp, 200, {{"status", "ok"}, {"message", "job cancelled"}});
}

// Starts a new job for the old job's pair and leaves the old row as it was. The engine is given
// the pair id alone, nothing from the old run.
void handleJobRerun(const HandlerEnv& env, http::Request& req, http::Response& resp) {
  const std::string id = req.pathParam("id");
  // The re-run's refusals carry their text under "message", where run and cancel use "error".
  auto rerunError = [&](int status, std::string_view message) {
    env.jsonResp(resp, status, errorInMessage(message));
  };
  auto job = env.queries.GetJob(req.ctx, id);
  if (!job) {
    log::error().err(job.error()).str("job_id", id).msg("Job not found for re-run");
    return rerunError(404, "Job not found");
  }
  if (!database::queries::jobStateCanRunAgain(job->State)) {
    log::warn().str("job_id", id).str("state", job->State).msg("Cannot re-run job in this state");
    return rerunError(400, "Only failed or cancelled jobs can be re-run");
  }
  // The job row can outlive its pair. Only the pair's existence matters here, so the loaded row is
  // dropped.
  if (auto pair = env.queries.GetTransferPair(req.ctx, job->PairID); !pair) {
    log::error().err(pair.error()).str("pair_id", job->PairID).msg("Pair not found for re-run");
    return rerunError(404, "Job configuration no longer exists");
  }
  auto started = startJob(env.engine, job->PairID, req.ctx);
  if (!started) return;  // the client is gone
  if (!*started)
    return rerunError(startRefusedStatus(started->error()), started->error().message());
  // In **started the first star opens the optional and the second the Result; both were checked
  // above.
  log::info()
      .str("old_job_id", id)
      .str("new_job_id", **started)
      .str("pair_id", job->PairID)
      .msg("Job re-run started");
  env.jsonResp(resp, 200, {{"status", "ok"}});
}

// Runs on the request's own task and answers only once the resumed job has ended; the job
// runs under the request's context joined with the server's shutdown, so a browser that gives
// up, or a shutdown, cancels it.
void handleResumeJobAPI(const HandlerEnv& env, http::Request& req, http::Response& resp) {
  const std::string id = req.pathParam("id");
  if (id.empty()) return http::writeError(resp, 400, "missing job id");
  auto joined = env.joinStop(req.ctx);
  // Blocks until the resumed job has ended and yields the id of the new row, not the one in the
  // path.
  auto newID = env.engine->ResumeJob(joined.ctx, id);
  // Every refusal is a 400 in plain text, a busy pair included, unlike the 409 of run and re-run.
  if (!newID) {
    log::error().err(newID.error()).str("job_id", id).msg("resume job failed");
    return http::writeError(resp, 400, newID.error().message());
  }
  // 303 makes the browser fetch the new job's page with GET instead of repeating the POST.
  http::redirect(resp, "/jobs/" + http::escapePathSegment(*newID), 303);
}

// An id without any rows is no error: both deletes match nothing and the answer is ok.
void handleJobDelete(const HandlerEnv& env, http::Request& req, http::Response& resp) {
  const std::string id = req.pathParam("id");
  if (id.empty()) return env.jsonResp(resp, 400, errorOnly("missing job ID"));
  if (env.engine->IsRunning(id))
    return env.jsonResp(resp, 409, errorOnly("cannot delete a running job \u2014 cancel it first"));
  // File rows go before the job row: if this step fails the job is still listed and the delete can
  // be repeated.
  if (auto st = env.queries.DeleteJobFilesByJob(req.ctx, id); !st) {
    log::error().err(st.error()).str("job_id", id).msg("Failed to delete job files");
    return env.jsonResp(resp, 500, errorOnly("failed to delete job files"));
  }
  if (auto st = env.queries.DeleteJob(req.ctx, id); !st) {
    log::error().err(st.error()).str("job_id", id).msg("Failed to delete job");
    return env.jsonResp(resp, 500, errorOnly("failed to delete job"));
  }
  log::info().str("job_id", id).msg("Job deleted");
  env.bus->Publish(events::Event{.Type = events::kEventStatsUpdated, .Message = "", .Data = {}});
  env.jsonResp(resp, 200, {{"status", "ok"}});
}

void setPrioritized(const HandlerEnv& env, http::Request& req, http::Response& resp,
                    bool prioritized) {
  const std::string id = req.pathParam("id");
  if (id.empty()) return env.jsonResp(resp, 400, errorWithStatus("missing job ID"));
  // The engine decides first; when it does not run the job, the stored mark stays untouched and no
  // event goes out.
  const bool accepted =
      prioritized ? env.engine->PrioritizeJob(id) : env.engine->DeprioritizeJob(id);
  if (!accepted) return env.jsonResp(resp, 200, errorWithStatus("job not found or not running"));
  // The pages show the row's mark; the rates already follow the manager's.
  (void)env.queries.UpdateJobPrioritized(req.ctx, {.Prioritized = prioritized ? 1 : 0, .ID = id});
  log::info().str("job_id", id).msg(prioritized ? "Job prioritized" : "Job deprioritized");
  env.bus->Publish(events::Event{.Type = events::kEventJobPrioritized,
                                 .Message = "",
                                 .Data = {{"job_id", id}, {"prioritized", prioritized}}});
  env.jsonResp(
      resp, 200,
      {{"status", "ok"}, {"message", prioritized ? "job prioritized" : "job deprioritized"}});
}

// The mode must have been checked by the caller: a value other than "completed" or "failed" falls
// through to the widest delete, that of all finished jobs.
base::Status clearJobs(const database::queries::Queries& q, const base::Context& ctx,
                       std::string_view mode) {
  if (mode == "completed") {
    VN_TRY(q.DeleteCompletedJobs(ctx));
    return q.DeleteCompletedJobsMain(ctx);
  }
  if (mode == "failed") {
    VN_TRY(q.DeleteFailedJobs(ctx));
    return q.DeleteFailedJobsMain(ctx);
  }
  VN_TRY(q.DeleteFinishedJobFiles(ctx));
  return q.DeleteFinishedJobs(ctx);
}

void handleJobsClear(const HandlerEnv& env, http::Request& req, http::Response& resp) {
  const std::string mode = req.formValue("mode");
  // The match is exact and case-sensitive, so "Completed" is refused here and does not reach
  // clearJobs.
  if (mode != "completed" && mode != "failed" && mode != "finished")
    return env.jsonResp(resp, 400, errorOnly("invalid mode: use completed, failed, or finished"));
  if (auto st = clearJobs(env.queries, req.ctx, mode); !st) {
    log::error().err(st.error()).str("mode", mode).msg("Failed to clear jobs");
    return env.jsonResp(resp, 500, errorOnly("failed to clear jobs"));
  }
  log::info().str("mode", mode).msg("Jobs cleared");
  env.bus->Publish(events::Event{.Type = events::kEventStatsUpdated, .Message = "", .Data = {}});
  env.jsonResp(resp, 200, {{"status", "ok"}});
}

}  // namespace

void addJobsRoutes(const HandlerEnv& env, http::Group& g) {
  // One copy of the environment serves all the routes below; their handlers share its ownership,
  // so it outlives the caller's reference.
  auto shared = std::make_shared<const HandlerEnv>(env);
  g.post("/api/pairs/{id}/run", bindEnv<handlePairRun>(shared));
  g.post("/api/jobs/{id}/cancel", bindEnv<handleJobCancel>(shared));
  g.post("/api/jobs/{id}/rerun", bindEnv<handleJobRerun>(shared));
  g.post("/api/jobs/{id}/resume", bindEnv<handleResumeJobAPI>(shared));
  g.post("/api/jobs/{id}/delete", bindEnv<handleJobDelete>(shared));
  // A lambda and not bindEnv, since setPrioritized takes a flag besides the usual three arguments.
  g.post("/api/jobs/{id}/prioritize", [shared](http::Request& req, http::Response& resp) {
    setPrioritized(*shared, req, resp, true);
  });
  g.post("/api/jobs/{id}/deprioritize", [shared](http::Request& req, http::Response& resp) {
    setPrioritized(*shared, req, resp, false);
  });
  g.post("/api/jobs/clear", bindEnv<handleJobsClear>(shared));
  addJobPageRoutes(env, g);
}

}  // namespace varnel::server
