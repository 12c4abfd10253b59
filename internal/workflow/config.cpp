/*
 * Flattens a node's JSON object into a map of texts, so that handlers can read settings without
 * handling parse errors.
 */
#include "internal/workflow/config.hpp"

#include <nlohmann/json.hpp>

namespace varnel::workflow {

NodeConfig NodeConfig::parse(std::string_view raw) {
  NodeConfig config;
  // With exceptions off, bad input gives a discarded value, which the object test below rejects.
  auto doc = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return config;
  for (const auto& [key, value] : doc.items())
    config.values_[key] = value.is_string() ? value.get<std::string>() : std::string();
  return config;
}

std::string NodeConfig::get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

}  // namespace varnel::workflow
