/*
 * Registers the `version` sub-command, which prints through the config module and returns success.
 */
#include "cmd/varnel/cli.hpp"
#include "internal/config/config.hpp"

namespace varnel::cli {

void addVersionCommand(Command& root) {
  root.add("version", "Print version information", [](const Args&) -> base::Status {
    config::PrintVersion();
    return {};
  });
}

}  // namespace varnel::cli
