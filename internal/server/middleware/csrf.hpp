#pragma once

#include <string>

#include "internal/http/router.hpp"

namespace varnel::server::middleware {

inline constexpr const char* kCSRFCookie = "varnel_csrf";

// Double-submit check: unsafe methods must echo the cookie's token in the X-CSRF-Token
// header or, failing that, the posted "csrf_token" field.
http::Filter CSRF();

std::string GenerateCSRFToken();
// Issues the cookie when the request brought none.
void ensureCSRFToken(http::Request& request, http::Response& response);
std::string getCSRFCookie(const http::Request& request);
// The token for the page's forms: the cookie's, or the one issued with this response.
std::string GetToken(const http::Request& request);

}  // namespace varnel::server::middleware
