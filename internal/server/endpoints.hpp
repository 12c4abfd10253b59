#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/database/queries/queries.hpp"
#include "internal/protocol/handler.hpp"

// Stored connections as connector endpoints, and the joining of a connection's base path with
// the sub-path a transfer pair adds to it.
namespace varnel::server {

inline constexpr std::string_view kSubpathOutsideBase =
    "Path must stay inside the connection's base path";

// The base path and the sub-path joined with "/": "/data/" + "/in" gives "/data/in", "/" + "in"
// gives "/in", "C:\" + "in" gives "C:/in". An empty sub-path gives the base without its
// trailing separators, except that a root ("/", "\", "C:\") stays as it is.
std::string buildFullPath(std::string_view basePath, std::string_view subpath);

// The part of a full path below the base path ("/" or "\" separated); empty when the two are
// the same folder; the full path unchanged when it does not lie below the base.
std::string extractSubpath(std::string_view basePath, std::string_view fullPath);

// Refuses a sub-path whose ".." segments climb above the folder it is joined to, or that holds
// a NUL byte or a line break.
base::Status checkSubpath(std::string_view subpath);

// Whether a stored connection is the account a request names, so that the request may use its
// stored secrets: the same protocol, host, port and user, and for FTP the same TLS mode (a
// password stored for TLS is never sent in clear).
bool sameAccount(const database::queries::Connection& stored, const protocol::Endpoint& ep);

// The endpoint of a stored connection with its secrets opened, at the base path joined with
// the sub-path. Errors: "connection not found: %w", "decrypting password: %w",
// "decrypt ssh key: %w", "decrypt ssh passphrase: %w", and the sub-path refusal above.
base::Result<protocol::Endpoint> buildEndpointFromConn(const base::Context& ctx,
                                                       const database::queries::Queries& queries,
                                                       std::string_view credentialKey,
                                                       std::string_view connectionID,
                                                       std::string_view subpath);

}  // namespace varnel::server
