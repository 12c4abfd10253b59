/*
 * Checks the texts of a connection in a fixed order and returns the first problem found, worded
 * with the label that fits the protocol.
 */
#include "internal/database/queries/connection_fields.hpp"

#include <string>

#include "internal/base/strings.hpp"

namespace varnel::database::queries {

namespace {

base::Status refuse(std::string_view label) {
  return base::fail(std::string(label) + " must not contain line breaks or NUL characters",
                    base::ErrorKind::Invalid);
}

}  // namespace

base::Status checkConnectionTexts(const ConnectionTexts& c) {
  // Comes before the exit for local connections, so their base path is checked as well.
  if (base::hasLineBreak(c.basePath))
    return base::fail(std::string(kBasePathLineBreak), base::ErrorKind::Invalid);
  if (c.protocol == "local") return {};
  const bool s3 = c.protocol == "s3";
  if (base::hasLineBreakOrNul(c.username)) return refuse(s3 ? "Access Key ID" : "Username");
  if (base::hasLineBreakOrNul(c.password)) return refuse(s3 ? "Secret Access Key" : "Password");
  // Other protocols skip the domain, so a line break there does not block them.
  if ((s3 || c.protocol == "smb") && base::hasLineBreakOrNul(c.domain))
    return refuse(s3 ? "Region" : "Domain");
  return {};
}

}  // namespace varnel::database::queries
