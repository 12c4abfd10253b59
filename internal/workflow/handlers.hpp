/*
 * Declares the handlers behind the node types of a workflow. Each reads a node's config text and
 * the variables known so far, and gives back a status with an optional output of variables and a
 * route. What a handler needs from outside, such as a clock or a sleeper, is passed in at
 * construction, so tests can replace it.
 */
#pragma once

#include <string>
#include <string_view>

#include "internal/workflow/node.hpp"

// The five node types of a workflow.
namespace varnel::workflow {

// Fills every '{{name}}' of a run variable with its plain text form; other placeholders stay.
std::string RenderTemplate(std::string_view tmpl, const VarMap& vars);

// The decide node's comparison of the actual text with the expected text.
bool evaluate(std::string_view actual, std::string_view op, std::string_view expected);

class TriggerHandler final : public NodeHandler {
 public:
  explicit TriggerHandler(base::NowFn now) : now_(std::move(now)) {}
  NodeResult Execute(const base::Context& ctx, const NodeInput& input) const override;
  std::string Type() const override { return "trigger"; }
  base::Status Validate(std::string_view config) const override;

 private:
  base::NowFn now_;
};

// An output can come with an error: a job that ended FAILED gives both, so the executor can merge
// transfer.status and go on, while a job that did not start gives the error alone.
class TransferHandler final : public NodeHandler {
 public:
  explicit TransferHandler(Deps deps) : deps_(std::move(deps)) {}
  NodeResult Execute(const base::Context& ctx, const NodeInput& input) const override;
  std::string Type() const override { return "transfer"; }
  base::Status Validate(std::string_view config) const override;

 private:
  base::Result<std::string> waitForEnd(const base::Context& ctx, const std::string& jobID) const;
  Deps deps_;
};

class DecideHandler final : public NodeHandler {
 public:
  NodeResult Execute(const base::Context& ctx, const NodeInput& input) const override;
  std::string Type() const override { return "decide"; }
  base::Status Validate(std::string_view config) const override;
};

// The wait lasts at least one second, also when the config holds 0 or no number.
class DelayHandler final : public NodeHandler {
 public:
  explicit DelayHandler(Sleeper sleep) : sleep_(std::move(sleep)) {}
  NodeResult Execute(const base::Context& ctx, const NodeInput& input) const override;
  std::string Type() const override { return "delay"; }
  base::Status Validate(std::string_view config) const override;

 private:
  Sleeper sleep_;
};

class LogHandler final : public NodeHandler {
 public:
  NodeResult Execute(const base::Context& ctx, const NodeInput& input) const override;
  std::string Type() const override { return "log"; }
  base::Status Validate(std::string_view config) const override;
};

}  // namespace varnel::workflow
