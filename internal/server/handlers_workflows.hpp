#pragma once

#include "internal/http/router.hpp"
#include "internal/server/handler_env.hpp"

namespace varnel::server {

// The workflow pages: list, form and the node and edge interface, the detail page, and the
// run, cancel and run-list interface.
void addWorkflowsRoutes(const HandlerEnv& env, http::Group& signedIn);

// The detail page and the run interface (handlers_workflows_runs.cpp); part of the above.
void addWorkflowRunsRoutes(const HandlerEnv& env, http::Group& signedIn);

}  // namespace varnel::server
