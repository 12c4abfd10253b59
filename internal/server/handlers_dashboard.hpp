#pragma once

#include "internal/http/router.hpp"
#include "internal/server/job_pages_env.hpp"

// The dashboard page, its two polled fragments and the live event stream.
namespace varnel::server {

class Server;

void addDashboardRoutes(Server& server, http::Group& signedIn);
void addDashboardRoutes(const JobPagesEnv& env, http::Group& signedIn);

// The live event stream (handlers_dashboard_events.cpp): every event of the bus in the wire
// form, a keep-alive comment every env.keepAlive, until the client or the server goes away.
void handleSSE(const JobPagesEnv& env, http::Request& req, http::Response& resp);

}  // namespace varnel::server
