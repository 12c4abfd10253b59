#include "internal/workflow/config.hpp"
#include "internal/workflow/handlers.hpp"

namespace varnel::workflow {

base::Status LogHandler::Validate(std::string_view raw) const {
  if (NodeConfig::parse(raw).get("message").empty())
    return base::fail("message template is required");
  return {};
}

// Renders into the run's variables only; nothing goes to the process log.
NodeResult LogHandler::Execute(const base::Context&, const NodeInput& input) const {
  NodeOutput out;
  out.Vars["log.message"] =
      RenderTemplate(NodeConfig::parse(input.Config).get("message"), input.Vars);
  return NodeResult::ok(std::move(out));
}

}  // namespace varnel::workflow
