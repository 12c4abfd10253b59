#pragma once

#include "internal/http/router.hpp"
#include "internal/server/handler_env.hpp"

namespace varnel::server {

// The audit page and its JSON twin.
void addAuditRoutes(const HandlerEnv& env, http::Group& signedIn);

}  // namespace varnel::server
