#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/workflow/node.hpp"

namespace varnel::workflow {

// Node type key to its handler.
class Registry {
 public:
  // "unknown node type: %s" for a key without a handler.
  base::Result<std::shared_ptr<const NodeHandler>> Get(std::string_view type) const;
  // The keys offered in the node-type lists; the trigger aliases are left out.
  std::vector<std::string> Types() const;

  void add(std::string key, std::shared_ptr<const NodeHandler> handler, bool offered);

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const NodeHandler> handler;
    bool offered;
  };
  std::vector<Entry> entries_;
};

// The five handlers under their keys, plus "trigger_manual" and "trigger_schedule" as aliases
// of the trigger.
std::shared_ptr<Registry> NewRegistry(Deps deps);

}  // namespace varnel::workflow
