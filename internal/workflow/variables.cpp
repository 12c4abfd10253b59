/*
 * Turns run variables into plain text or one JSON object by visiting the variant, and supplies the
 * system clock and sleep for Timing.
 */
#include <nlohmann/json.hpp>

#include "internal/base/context.hpp"
#include "internal/base/json.hpp"
#include "internal/workflow/node.hpp"

namespace varnel::workflow {

std::string valueText(const Value& value) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t n) const { return std::to_string(n); }
    // Without this overload a bool would convert to the integer one and read "1" or "0".
    std::string operator()(bool b) const { return b ? "true" : "false"; }
  };
  return std::visit(Visitor{}, value);
}

std::string variableText(const VarMap& vars, std::string_view name) {
  auto it = vars.find(name);
  return it == vars.end() ? "<nil>" : valueText(it->second);
}

std::string encodeVariables(const VarMap& vars) {
  auto doc = nlohmann::ordered_json::object();
  // Values keep their JSON type, 3 a number and "3" a string; ordered_json keeps the map's
  // ascending key order.
  for (const auto& [name, value] : vars)
    std::visit([&](const auto& v) { doc[name] = v; }, value);
  return base::encodeJsonCompact(doc);
}

Timing Timing::system() {
  return {base::systemNow,
          [](const base::Context& ctx, base::Clock::duration d) { return base::sleepFor(ctx, d); }};
}

}  // namespace varnel::workflow
