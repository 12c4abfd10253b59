#pragma once

#include "internal/http/router.hpp"

namespace varnel::server {

class Server;

// The audit page and its JSON twin.
void addAuditRoutes(Server& server, http::Group& signedIn);

}  // namespace varnel::server
