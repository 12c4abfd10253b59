#pragma once

// What differs by operating system: the data folder here, the drives and the busy-port owner
// beside it. Linux is what we build and test.

#include <string>

namespace varnel::platform {

// The per-user data folder: LOCALAPPDATA, else APPDATA, else XDG_DATA_HOME, else
// $HOME/.local/share, joined with "VarnelHandler"; the relative "VarnelHandler" when none is
// set. Only computes the path.
std::string dataDir();

}  // namespace varnel::platform
