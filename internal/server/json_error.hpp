#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

// The failure answers of the JSON routes, every shape of them. The page scripts show "error";
// which shape a route answers is part of its interface (scripts that test "status" read the
// second), so each keeps its own.
namespace varnel::server {

// {"error": text}
inline nlohmann::json errorOnly(std::string_view text) {
  return {{"error", text}};
}

// {"error": text, "status": "error"}
inline nlohmann::json errorWithStatus(std::string_view text) {
  return {{"status", "error"}, {"error", text}};
}

// {"message": text, "status": "error"}: the job re-run's answer, which names its text
// "message".
inline nlohmann::json errorInMessage(std::string_view text) {
  return {{"status", "error"}, {"message", text}};
}

}  // namespace varnel::server
