#include "internal/server/middleware/security.hpp"

namespace varnel::middleware {

http::Filter SecurityHeaders() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::Request& req, http::Response& res) {
      auto& h = res.headers;
      h.set("X-Content-Type-Options", "nosniff");
      h.set("X-Frame-Options", "DENY");
      h.set("X-XSS-Protection", "0");
      h.set("Referrer-Policy", "strict-origin-when-cross-origin");
      h.set("Permissions-Policy", "camera=(), microphone=(), geolocation=()");
      h.set("Content-Security-Policy",
            "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' "
            "'unsafe-inline'; img-src 'self' data:; font-src 'self'; connect-src 'self'");
      if (req.tls) h.set("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
      next(req, res);
    };
  };
}

std::string clientAddress(const http::Request& request) {
  return request.remoteAddr;
}

}  // namespace varnel::middleware
