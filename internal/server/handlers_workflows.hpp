#pragma once

#include "internal/http/router.hpp"

namespace varnel::server {

class Server;

// The workflow pages: list, form and the node and edge interface, the detail page, and the
// run, cancel and run-list interface.
void addWorkflowsRoutes(Server& server, http::Group& signedIn);

// The detail page and the run interface (handlers_workflows_runs.cpp); part of the above.
void addWorkflowRunsRoutes(Server& server, http::Group& signedIn);

}  // namespace varnel::server
