#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time_source.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/database/db.hpp"
#include "internal/workflow/transfer_engine.hpp"

namespace varnel::workflow {

// A run variable: a text, an integer or a truth value.
using Value = std::variant<std::string, std::int64_t, bool>;
// Run variables by name ("transfer.status", ...); kept sorted, the order they are stored in.
using VarMap = std::map<std::string, Value, std::less<>>;

// The plain text form: a text as it is, an integer in decimal, "true"/"false"; a missing
// variable is "<nil>".
std::string valueText(const Value& value);
std::string variableText(const VarMap& vars, std::string_view name);
// One compact JSON object, keys ascending, "<", ">", "&" escaped; "{}" when empty.
std::string encodeVariables(const VarMap& vars);

struct NodeInput {
  std::string_view Config;  // the node's stored configuration, raw JSON
  const VarMap& Vars;       // the run's live variable table; read only
};

struct NodeOutput {
  VarMap Vars;
  std::string Route;  // the output port to follow; empty means "default"
};

// What a node gave: an output, an error, or (a failed transfer) both.
struct NodeResult {
  std::optional<NodeOutput> Output;
  base::Status Err;

  static NodeResult ok(NodeOutput out) { return {std::move(out), {}}; }
  static NodeResult failed(base::Error err, std::optional<NodeOutput> out = std::nullopt) {
    return {std::move(out), std::unexpected(std::move(err))};
  }
};

// The operations of one node type; handlers keep no state and serve every run.
class NodeHandler {
 public:
  virtual ~NodeHandler() = default;
  virtual NodeResult Execute(const base::Context& ctx, const NodeInput& input) const = 0;
  virtual std::string Type() const = 0;
  // The error's text is shown after "config: ".
  virtual base::Status Validate(std::string_view config) const = 0;
};

// Waits for d unless ctx ends first, then gives its error.
using Sleeper = std::function<base::Status(const base::Context&, base::Clock::duration)>;

// The clock and waits of the handlers; tests replace them.
struct Timing {
  base::NowFn Now;
  Sleeper Sleep;
  static Timing system();
};

struct Deps {
  std::shared_ptr<database::Conn> DB;
  std::shared_ptr<TransferEngine> Engine;
  Timing Time = Timing::system();
};

}  // namespace varnel::workflow
