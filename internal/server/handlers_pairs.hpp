#pragma once

#include "internal/http/router.hpp"
#include "internal/server/handler_env.hpp"

namespace varnel::server {

// The transfer-pair pages (shown as "jobs"), the schedule switches and the side test.
void addPairsRoutes(const HandlerEnv& env, http::Group& signedIn);

}  // namespace varnel::server
