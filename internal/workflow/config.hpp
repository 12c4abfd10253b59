#pragma once

#include <map>
#include <string>
#include <string_view>

namespace varnel::workflow {

// A node's flat configuration. Text that is not a JSON object reads as empty; a member that
// is not a text reads as the empty text, as does a missing key.
class NodeConfig {
 public:
  static NodeConfig parse(std::string_view raw);
  std::string get(std::string_view key) const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace varnel::workflow
