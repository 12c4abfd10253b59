#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

// The failure answers of the JSON routes. The page scripts show "error"; which of the two shapes
// a route answers is part of its interface (scripts that test "status" read the second), so
// each keeps its own.
namespace varnel::server {

// {"error": text}
inline nlohmann::json errorOnly(std::string_view text) {
  return {{"error", text}};
}

// {"error": text, "status": "error"}
inline nlohmann::json errorWithStatus(std::string_view text) {
  return {{"status", "error"}, {"error", text}};
}

}  // namespace varnel::server
