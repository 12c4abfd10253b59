#pragma once

#include <memory>

#include "cmd/varnel/command.hpp"

namespace varnel::cli {

// The executable's whole command tree.
std::unique_ptr<Root> newRootCommand();

// One registration function per command family, each in its own cli_<family>.cpp.
void addVersionCommand(Command& root);

}  // namespace varnel::cli
