#pragma once

#include "internal/protocol/handler.hpp"

namespace varnel::transfer {

// Whether the two endpoints name one folder, or one lies inside the other: two local folders
// compared by their real paths (symbolic links resolved), two remote ones when they reach the
// same server (protocol, host, port and user) by their cleaned paths. A job between such a
// pair would read what it overwrites or delete what it copied.
bool sameLocation(const protocol::Endpoint& src, const protocol::Endpoint& dst);

}  // namespace varnel::transfer
