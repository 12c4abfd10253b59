/*
 * Builds the table from node type keys to handlers and finds a key by a linear scan in the order
 * of insertion. NewRegistry fills a fresh table; Get and Types then only read it, and Get shares
 * ownership of the handler with its caller.
 */
#include "internal/workflow/registry.hpp"

#include "internal/workflow/handlers.hpp"

namespace varnel::workflow {

base::Result<std::shared_ptr<const NodeHandler>> Registry::Get(std::string_view type) const {
  for (const auto& e : entries_)
    if (e.key == type) return e.handler;
  return base::failf("unknown node type: {}", type);
}

std::vector<std::string> Registry::Types() const {
  std::vector<std::string> keys;
  for (const auto& e : entries_)
    if (e.offered) keys.push_back(e.key);
  return keys;
}

// Duplicates are not checked: Get returns the first entry with a key, so a later one would never
// be found.
void Registry::add(std::string key, std::shared_ptr<const NodeHandler> handler, bool offered) {
  entries_.push_back({std::move(key), std::move(handler), offered});
}

std::shared_ptr<Registry> NewRegistry(Deps deps) {
  auto registry = std::make_shared<Registry>();
  auto trigger = std::make_shared<TriggerHandler>(deps.Time.Now);
  // Copied out before deps is moved into the transfer handler below, because the delay handler
  // still needs it.
  auto sleep = deps.Time.Sleep;
  registry->add("trigger", trigger, true);
  registry->add("trigger_manual", trigger, false);
  registry->add("trigger_schedule", trigger, false);
  registry->add("transfer", std::make_shared<TransferHandler>(std::move(deps)), true);
  registry->add("decide", std::make_shared<DecideHandler>(), true);
  registry->add("delay", std::make_shared<DelayHandler>(std::move(sleep)), true);
  registry->add("log", std::make_shared<LogHandler>(), true);
  return registry;
}

}  // namespace varnel::workflow
