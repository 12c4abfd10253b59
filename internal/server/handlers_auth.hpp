#pragma once

#include "internal/http/router.hpp"

namespace varnel::server {

class Server;

// The setup and login pages with their posts (public group) and the logout action.
void addAuthRoutes(Server& server, http::Group& publicGroup, http::Group& signedIn);

}  // namespace varnel::server
