#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/http/router.hpp"
#include "internal/server/handler_env.hpp"

namespace varnel::server {

// The folder pickers of the connection and transfer-pair forms: a stored connection's
// folders, those of settings sent in the request, and the server machine's own disks.
void addBrowseRoutes(const HandlerEnv& env, http::Group& signedIn);

// The "drives" of this machine: "/" first, then the mount points of real file systems (a
// block device or a network share), sorted, each a folder that can be examined.
std::vector<std::string> getSystemDrives();
// The mount points named by a mounts table (/proc/self/mounts form) that hold real file
// systems, octal escapes decoded, in table order.
std::vector<std::string> realMountPoints(std::string_view mounts);
// ~/Downloads when it is a folder, else the home folder, else "/".
std::string getDefaultBrowsePath();
// $HOME, else the account's home from the user database; "" when neither is known.
std::string homeFolder();

}  // namespace varnel::server
