#pragma once

#include <memory>

#include "cmd/varnel/command.hpp"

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

// Whether a listener error means that the port is already taken.
bool isAddrInUse(const base::Error& err);

}  // namespace varnel::cli
