#pragma once

#include "internal/http/router.hpp"
#include "internal/server/handler_env.hpp"

namespace varnel::server {

// The setup and login pages with their posts (public group) and the logout action.
void addAuthRoutes(const HandlerEnv& env, http::Group& publicGroup, http::Group& signedIn);

}  // namespace varnel::server
