/*
 * Checks a trigger node's configuration and, when run, publishes its mode and the current time as
 * variables. Validate and Execute both take the mode from modeOf, so they agree that an empty one
 * means "manual".
 */
#include "internal/base/timefmt.hpp"
#include "internal/workflow/config.hpp"
#include "internal/workflow/handlers.hpp"

namespace varnel::workflow {

namespace {

std::string modeOf(const NodeConfig& config) {
  auto mode = config.get("mode");
  return mode.empty() ? "manual" : mode;
}

}  // namespace

base::Status TriggerHandler::Validate(std::string_view raw) const {
  auto config = NodeConfig::parse(raw);
  auto mode = modeOf(config);
  if (mode != "manual" && mode != "schedule")
    return base::fail("mode must be 'manual' or 'schedule'");
  // Only the presence of a schedule is checked; the expression itself is not parsed here.
  if (mode == "schedule" && config.get("schedule").empty())
    return base::fail("schedule is required for scheduled triggers (cron expression)");
  return {};
}

// Reports the configured mode, not how the run was started.
NodeResult TriggerHandler::Execute(const base::Context&, const NodeInput& input) const {
  auto config = NodeConfig::parse(input.Config);
  auto mode = modeOf(config);
  NodeOutput out;
  out.Vars["trigger.type"] = mode;
  out.Vars["trigger.time"] = base::formatRFC3339(now_(), /*utc=*/true);
  // In other modes the variable is left out, not set to an empty text.
  if (mode == "schedule") out.Vars["trigger.schedule"] = config.get("schedule");
  return NodeResult::ok(std::move(out));
}

}  // namespace varnel::workflow
