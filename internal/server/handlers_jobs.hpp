#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "internal/http/router.hpp"

#include "internal/server/handler_env.hpp"

// The job actions, the job page and its file list.
namespace varnel::server {

void addJobsRoutes(const HandlerEnv& env, http::Group& signedIn);

// The page and file-list half of the family (handlers_jobs_page.cpp).
void addJobPageRoutes(const HandlerEnv& env, http::Group& signedIn);

// What a running job has copied by now as the engine counts it (the stored done bytes trail
// behind by up to a tenth of the job's files); none unless the row says RUNNING and the
// engine runs the job.
std::optional<std::int64_t> runningJobBytes(const HandlerEnv& env, const std::string& jobID,
                                            std::string_view state);

}  // namespace varnel::server
