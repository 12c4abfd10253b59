#pragma once

#include <sys/types.h>
#include <string>

#include "internal/base/error.hpp"

namespace varnel::platform {

// Creates the folder and any missing parents with the given permissions (before umask).
// An existing folder is success; an existing non-folder fails with "mkdir <path>: not a
// directory". Errors name the path whose creation failed: "mkdir <path>: <cause>".
base::Status mkdirAll(const std::string& path, mode_t mode);

}  // namespace varnel::platform
