#pragma once

#include <chrono>
#include <string>

#include "internal/http/request.hpp"
#include "internal/http/response.hpp"

namespace varnel::auth {

inline constexpr const char* kSessionCookie = "varnel_session";

void SetSessionCookie(http::Response& response, const std::string& token,
                      std::chrono::seconds lifetime, bool secure);
void ClearSessionCookie(http::Response& response);
// The first varnel_session cookie, or the empty text.
std::string GetSessionID(const http::Request& request);

}  // namespace varnel::auth
