#pragma once

#include "internal/http/router.hpp"
#include "internal/server/job_pages_env.hpp"

// The job actions, the job page and its file list.
namespace varnel::server {

class Server;

void addJobsRoutes(Server& server, http::Group& signedIn);
void addJobsRoutes(const JobPagesEnv& env, http::Group& signedIn);

// The page and file-list half of the family (handlers_jobs_page.cpp).
void addJobPageRoutes(const JobPagesEnv& env, http::Group& signedIn);

}  // namespace varnel::server
