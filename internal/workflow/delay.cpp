/*
 * Pauses a workflow for a configured number of seconds through the handler's sleep_, which also
 * receives the run's context.
 */
#include <algorithm>
#include <chrono>

#include "internal/workflow/config.hpp"
#include "internal/workflow/handlers.hpp"
#include "internal/workflow/numbers.hpp"

namespace varnel::workflow {

namespace {

// Far beyond any run's 24-hour deadline, and small enough for the clock's nanoseconds.
constexpr std::int64_t kMaxDelaySeconds = std::int64_t{100} * 365 * 24 * 3600;

}  // namespace

base::Status DelayHandler::Validate(std::string_view raw) const {
  auto seconds = NodeConfig::parse(raw).get("seconds");
  if (seconds.empty()) return base::fail("seconds is required");
  auto n = parseInteger(seconds);
  if (!n || *n < 0) return base::fail("seconds must be a positive integer");
  return {};
}

NodeResult DelayHandler::Execute(const base::Context& ctx, const NodeInput& input) const {
  auto seconds = parseInteger(NodeConfig::parse(input.Config).get("seconds")).value_or(0);
  // Missing, unreadable, zero and negative values become one second.
  if (seconds <= 0) seconds = 1;
  // The cap is 3,153,600,000 seconds, about 3.15e18 ns, below the 9.22e18 a signed 64-bit count
  // can hold.
  seconds = std::min(seconds, kMaxDelaySeconds);
  if (auto st = sleep_(ctx, std::chrono::seconds(seconds)); !st)
    return NodeResult::failed(st.error());
  NodeOutput out;
  // Reports the length after these limits, not the configured text.
  out.Vars["delay.seconds"] = seconds;
  return NodeResult::ok(std::move(out));
}

}  // namespace varnel::workflow
