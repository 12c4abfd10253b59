#pragma once

// Reaching an SMB server before a session is set up on it: the TCP connect and a first
// NEGOTIATE, each within the connect limit and the caller's context.

#include <chrono>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/unique_fd.hpp"

namespace varnel::protocol::smb {

// A plain TCP connect first, so an unreachable server gives the dial error and not a session
// error; the session's helper then makes its own connection.
base::Result<base::UniqueFd> dialTcp(const std::string& host, int port,
                                     std::chrono::milliseconds timeout);

// Before libsmbclient (which waits on its own time-out) sets up a session, the server must
// answer a NEGOTIATE here, within the connect limit and the caller's context: a server that
// accepts and never speaks fails as a connection that timed out.
base::Status negotiate(const base::Context& ctx, int fd, std::chrono::milliseconds timeout);

}  // namespace varnel::protocol::smb
