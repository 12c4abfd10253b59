/*
 * Sets, clears and reads the one cookie that carries the session token.
 */
#include "internal/auth/cookies.hpp"

namespace varnel::auth {

void SetSessionCookie(http::Response& response, const std::string& token,
                      std::chrono::seconds lifetime, bool secure) {
  http::Cookie c;
  c.name = kSessionCookie;
  c.value = token;
  c.path = "/";
  c.httpOnly = true;
  c.secure = secure;
  c.sameSite = http::SameSite::Lax;
  c.maxAge = static_cast<int>(lifetime.count());
  response.setCookie(c);
}

void ClearSessionCookie(http::Response& response) {
  http::Cookie c;
  c.name = kSessionCookie;
  // A browser replaces a cookie only if name and path match, so this path must equal the one in
  // SetSessionCookie.
  c.path = "/";
  c.httpOnly = true;
  c.maxAge = -1;
  // One second into 1970 is long past.
  c.expires = std::chrono::system_clock::time_point{} + std::chrono::seconds(1);
  response.setCookie(c);
}

std::string GetSessionID(const http::Request& request) {
  return request.cookie(kSessionCookie).value_or("");
}

}  // namespace varnel::auth
