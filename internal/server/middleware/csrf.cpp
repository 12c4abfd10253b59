/*
 * Guards state-changing requests by comparing a token the browser holds in a cookie with one the
 * page sends back. The filter hands GET, HEAD and OPTIONS on after making sure a token exists, and
 * lets other methods through when both copies agree. Page code gets its token from GetToken, which
 * needs the filter to have run first when the visitor brings no cookie.
 */
#include "internal/server/middleware/csrf.hpp"

#include "internal/base/random.hpp"
#include "internal/log/log.hpp"
#include "internal/server/middleware/security.hpp"

namespace varnel::server::middleware {

namespace {

constexpr const char* kIssuedToken = "csrf_token";

bool safeMethod(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

}  // namespace

std::string GenerateCSRFToken() {
  return base::hexEncode(base::randomBytes(32));
}

std::string getCSRFCookie(const http::Request& request) {
  return request.cookie(kCSRFCookie).value_or("");
}

void ensureCSRFToken(http::Request& request, http::Response& response) {
  if (!getCSRFCookie(request).empty()) return;
  std::string token = GenerateCSRFToken();
  http::Cookie c;
  c.name = kCSRFCookie;
  c.value = token;
  c.path = "/";
  c.secure = request.tls;
  c.sameSite = http::SameSite::Lax;
  response.setCookie(c);
  // The cookie reaches the browser with the response, so this request still carries none; the
  // stored copy lets GetToken serve the page being built now.
  request.values[kIssuedToken] = token;
}

std::string GetToken(const http::Request& request) {
  auto cookie = getCSRFCookie(request);
  if (!cookie.empty()) return cookie;
  if (const auto* issued = request.value<std::string>(kIssuedToken)) return *issued;
  return "";
}

http::Filter CSRF() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::Request& req, http::Response& res) {
      if (safeMethod(req.method)) {
        ensureCSRFToken(req, res);
        next(req, res);
        return;
      }
      std::string cookie = getCSRFCookie(req);
      if (cookie.empty()) {
        log::warn().str("ip", clientAddress(req)).msg("CSRF: no cookie token");
        http::writeError(res, 403, "Forbidden — missing CSRF token");
        return;
      }
      // The header wins when present; the query string is never a source.
      std::string sent = req.headers.get("X-CSRF-Token");
      if (sent.empty()) sent = req.postFormValue("csrf_token");
      // The comparison takes time independent of where the strings differ, so response timing does
      // not reveal a matching prefix.
      if (sent.empty() || !base::constantTimeEqual(sent, cookie)) {
        log::warn().str("ip", clientAddress(req)).msg("CSRF: token mismatch");
        http::writeError(res, 403, "Forbidden — invalid CSRF token");
        return;
      }
      next(req, res);
    };
  };
}

}  // namespace varnel::server::middleware
