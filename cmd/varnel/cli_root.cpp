/*
 * Builds the command tree by letting each command family add itself to one root. Nothing is parsed
 * or run here; the caller receives the finished tree and executes it.
 */
#include "cmd/varnel/cli.hpp"
#include "internal/config/config.hpp"

namespace varnel::cli {

std::unique_ptr<Root> newRootCommand() {
  auto root = std::make_unique<Root>("varnel", "Varnel Handler — Professional File Transfer Engine",
                                     "Varnel Handler transfers files between locations with\n"
                                     "verification, scheduling, and detailed reporting.");
  root->setVersion(config::VersionString());

  // In this order: serve, version, connections, jobs, workflows, logs, config.
  auto& cmd = root->command();
  addServeCommand(cmd);
  addVersionCommand(cmd);
  addConnectionsCommand(cmd);
  addJobsCommand(cmd);
  addWorkflowsCommand(cmd);
  addLogsCommand(cmd);
  addConfigCommand(cmd);
  return root;
}

}  // namespace varnel::cli
