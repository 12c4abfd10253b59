#pragma once

// The server's filters: security headers here, session, CSRF and rate limit beside it.

#include "internal/http/router.hpp"

namespace varnel::server::middleware {

// The fixed security headers; HSTS only for requests that arrived over TLS.
http::Filter SecurityHeaders();

// The request's client address: the connection's peer ("host:port"); headers that name
// another address are never trusted.
std::string clientAddress(const http::Request& request);

}  // namespace varnel::server::middleware
