#pragma once

// The varnel executable: the root command and its sub-commands (serve, version, config, jobs,
// connections, workflows, logs). The only place CLI11 is included.

#include <functional>
#include <memory>
#include <string>

#include "cmd/varnel/command.hpp"

namespace varnel::protocol {
class Registry;
}

namespace varnel::cli {

// The executable's whole command tree.
std::unique_ptr<Root> newRootCommand();

// One registration function per command family, each in its own cli_<family>.cpp.
void addServeCommand(Command& root);
void addVersionCommand(Command& root);
void addConnectionsCommand(Command& root);
void addJobsCommand(Command& root);
void addWorkflowsCommand(Command& root);
void addLogsCommand(Command& root);
void addConfigCommand(Command& root);

// Where `connections test` takes its handlers from, given transfer.temp_dir; empty restores
// the real ones. Tests put a handler here that records what it receives.
using RegistryMaker = std::function<std::shared_ptr<protocol::Registry>(const std::string&)>;
void setConnectionsRegistry(RegistryMaker make);

// Whether a listener error means that the port is already taken.
bool isAddrInUse(const base::Error& err);

}  // namespace varnel::cli
