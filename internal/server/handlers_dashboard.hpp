#pragma once

#include "internal/http/router.hpp"
#include "internal/server/handler_env.hpp"

// The dashboard page, its two polled fragments and the live event stream.
namespace varnel::server {

void addDashboardRoutes(const HandlerEnv& env, http::Group& signedIn);

// The live event stream (handlers_dashboard_events.cpp): every event of the bus in the wire
// form, a keep-alive comment every env.keepAlive, until the client or the server goes away.
void handleSSE(const HandlerEnv& env, http::Request& req, http::Response& resp);

}  // namespace varnel::server
