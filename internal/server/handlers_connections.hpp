#pragma once

#include "internal/http/router.hpp"
#include "internal/server/handler_env.hpp"

namespace varnel::server {

// The connection pages (list, form, create, edit, delete) and their three JSON tests.
void addConnectionsRoutes(const HandlerEnv& env, http::Group& signedIn);

}  // namespace varnel::server
