#pragma once

#include "internal/http/router.hpp"

namespace varnel::server {

class Server;

// The built-in help, the update check and the backup export and import.
void addSystemRoutes(Server& server, http::Group& signedIn);

}  // namespace varnel::server
