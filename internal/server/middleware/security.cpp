/*
 * Sets the security headers before the next handler runs, so a response that a later filter ends
 * early still carries them.
 */
#include "internal/server/middleware/security.hpp"

namespace varnel::server::middleware {

http::Filter SecurityHeaders() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::Request& req, http::Response& res) {
      http::setSecurityHeaders(res.headers, req.tls);
      next(req, res);
    };
  };
}

std::string clientAddress(const http::Request& request) {
  return request.remoteAddr;
}

}  // namespace varnel::server::middleware
