#pragma once

#include <string_view>

#include "internal/base/error.hpp"

namespace varnel::database::queries {

inline constexpr std::string_view kBasePathLineBreak = "Base path must not contain line breaks";

// The texts of a connection that its handler sends to the peer inside a command line, a
// header or a C string.
struct ConnectionTexts {
  std::string_view protocol, basePath, username, password, domain;
};

// Refuses what would end a peer's line early or cut a text short, wherever a connection is
// stored or tested: a CR or LF in the base path, and a CR, LF or NUL in the user name and
// password (for S3 the access key and secret), the SMB domain or the S3 region. The error
// (kind Invalid) names the field as the form labels it: "Password must not contain line
// breaks or NUL characters".
base::Status checkConnectionTexts(const ConnectionTexts& c);

}  // namespace varnel::database::queries
