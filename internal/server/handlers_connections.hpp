#pragma once

#include "internal/http/router.hpp"
#include "internal/server/handler_env.hpp"

namespace varnel::server {

class Server;

// The connection pages (list, form, create, edit, delete) and their three JSON tests.
void addConnectionsRoutes(Server& server, http::Group& signedIn);
void addConnectionsRoutes(const HandlerEnv& env, http::Group& signedIn);

}  // namespace varnel::server
