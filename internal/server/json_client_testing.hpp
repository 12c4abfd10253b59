#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "internal/server/server_testing.hpp"

namespace varnel::server::testing {

// A JSON post the way the pages' scripts send one: content type and the CSRF header.
inline Reply postJson(Client& c, const std::string& target, const std::string& body) {
  return c.request("POST", target, body,
                   {"Content-Type: application/json", "X-CSRF-Token: " + c.cookie("varnel_csrf")});
}

inline nlohmann::json parsed(const Reply& r) {
  return nlohmann::json::parse(r.body, nullptr, false);
}

}  // namespace varnel::server::testing
