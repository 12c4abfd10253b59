#pragma once

#include "internal/http/router.hpp"
#include "internal/server/handler_env.hpp"

namespace varnel::server {

// The built-in help, the update check and the backup export and import.
void addSystemRoutes(const HandlerEnv& env, http::Group& signedIn);

}  // namespace varnel::server
