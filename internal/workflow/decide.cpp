/*
 * Branches a workflow by comparing a variable's text with a configured value. Execute reads the
 * settings, evaluates them, and reports the inputs and the result as variables along with the
 * route "yes" or "no".
 */
#include "internal/workflow/config.hpp"
#include "internal/workflow/handlers.hpp"
#include "internal/workflow/numbers.hpp"

namespace varnel::workflow {

namespace {

template <typename T>
bool order(std::string_view op, const T& a, const T& b) {
  if (op == "<") return a < b;
  if (op == ">") return a > b;
  if (op == "<=") return a <= b;
  // Reached for ">=", because evaluate lets just the four ordering operators through.
  return a >= b;
}

}  // namespace

// Ordering operators compare numbers when both texts are numbers, else the texts byte-wise
// with the same operator.
bool evaluate(std::string_view actual, std::string_view op, std::string_view expected) {
  // Equality compares the texts even for numbers, so "1.0" and "1" differ.
  if (op == "==") return actual == expected;
  if (op == "!=") return actual != expected;
  if (op == "contains") return actual.find(expected) != std::string_view::npos;
  if (op != "<" && op != ">" && op != "<=" && op != ">=") return false;
  auto a = parseNumber(actual);
  auto b = parseNumber(expected);
  // As numbers 10 > 9 holds, whereas byte-wise "10" sorts before "9". One unreadable side is
  // enough to switch to text.
  if (a && b) return order(op, *a, *b);
  return order(op, actual, expected);
}

base::Status DecideHandler::Validate(std::string_view raw) const {
  auto config = NodeConfig::parse(raw);
  // The value may be left empty, for instance to test whether a variable is empty.
  if (config.get("field").empty()) return base::fail("field is required");
  if (config.get("op").empty())
    return base::fail("op is required (==, !=, >, <, >=, <=, contains)");
  return {};
}

NodeResult DecideHandler::Execute(const base::Context&, const NodeInput& input) const {
  auto config = NodeConfig::parse(input.Config);
  auto field = config.get("field");
  auto op = config.get("op");
  auto expected = config.get("value");
  auto actual = variableText(input.Vars, field);
  bool result = evaluate(actual, op, expected);
  NodeOutput out;
  out.Vars["decide.field"] = field;
  out.Vars["decide.op"] = op;
  out.Vars["decide.expected"] = expected;
  out.Vars["decide.actual"] = actual;
  out.Vars["decide.result"] = result;
  out.Route = result ? "yes" : "no";
  return NodeResult::ok(std::move(out));
}

}  // namespace varnel::workflow
