#pragma once

#include <string>

namespace varnel::platform {

// Who listens on the TCP port: "another Varnel Handler instance (PID n)", "<program> (PID n)",
// "unknown process (PID n)", or "" when no listener can be found. Reads /proc; runs nothing.
std::string identifyPortOwner(int port);

// The process that listens on the TCP port (another than this one when both hold the socket),
// or 0 when no listener can be found. Reads /proc.
long portOwnerPid(int port);

}  // namespace varnel::platform
