/*
 * Turns a stored connection row plus a sub-path into an endpoint that a protocol handler can use,
 * and splits full paths back into base and rest. buildEndpointFromConn vets the sub-path with
 * checkSubpath first, then loads the row, opens its secrets and joins the paths through
 * buildFullPath. Joining and splitting accept both separators and share the same trimming, so
 * extractSubpath can take apart what buildFullPath put together. Nothing here touches the file
 * system: the paths are handled purely as text.
 */
#include "internal/server/endpoints.hpp"

#include <algorithm>
#include <cctype>

#include "internal/base/strings.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/protocol/ftp.hpp"

namespace varnel::server {

namespace {

bool isSep(char c) {
  return c == '/' || c == '\\';
}

// The result is a view into the caller's text. A path made up only of separators comes out empty,
// which is how buildFullPath recognises a root.
std::string_view trimTrailingSeps(std::string_view s) {
  while (!s.empty() && isSep(s.back()))
    s.remove_suffix(1);
  return s;
}

std::string_view trimLeadingSeps(std::string_view s) {
  while (!s.empty() && isSep(s.front()))
    s.remove_prefix(1);
  return s;
}

bool isDrive(std::string_view s) {
  return s.size() == 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

std::string backslashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// The rest of full after base and sep, when full lies below base.
bool restBelow(std::string_view base, std::string_view full, char sep, std::string& rest) {
  // The size test comes first because it keeps full[base.size()] in range. The separator test
  // stops "/database" from counting as below "/data".
  if (full.size() <= base.size() || !full.starts_with(base) || full[base.size()] != sep)
    return false;
  rest = std::string(full.substr(base.size() + 1));
  return true;
}

}  // namespace

std::string buildFullPath(std::string_view basePath, std::string_view subpath) {
  std::string_view base = trimTrailingSeps(basePath);
  std::string_view sub = trimLeadingSeps(subpath);
  if (!sub.empty()) return std::string(base) + "/" + std::string(sub);
  // Roots keep their separator: a lone "/" or "\", and a drive root such as C:\.
  if (base.empty())
    return std::string(basePath.substr(0, std::min<std::size_t>(1, basePath.size())));
  // "C:\" was trimmed to "C:", so a longer basePath means a separator followed the colon and three
  // characters restore the root. A bare "C:" falls through and stays as it is.
  if (isDrive(base) && basePath.size() > base.size()) return std::string(basePath.substr(0, 3));
  return std::string(base);
}

std::string extractSubpath(std::string_view basePath, std::string_view fullPath) {
  std::string_view base = trimTrailingSeps(basePath);
  std::string_view full = trimTrailingSeps(fullPath);
  std::string rest;
  if (restBelow(base, full, '/', rest)) return rest;
  // The second attempt compares both paths with backslashes, so "C:\data" matches "C:/data/in". A
  // rest found this way has backslashes throughout: "in/x" comes back as "in\x".
  const std::string baseBs = backslashes(base);
  const std::string fullBs = backslashes(full);
  if (restBelow(baseBs, fullBs, '\\', rest)) return rest;
  if (full == base || fullBs == baseBs) return "";
  return std::string(fullPath);
}

base::Status checkSubpath(std::string_view subpath) {
  // A NUL byte would cut the path short in every file-system call; a line break would end an
  // FTP command and start another.
  if (subpath.find('\0') != std::string_view::npos || base::hasLineBreak(subpath))
    return base::fail(std::string(kSubpathOutsideBase), base::ErrorKind::Invalid);
  int depth = 0;
  std::size_t start = 0;
  while (start <= subpath.size()) {
    std::size_t end = start;
    while (end < subpath.size() && !isSep(subpath[end]))
      ++end;
    std::string_view segment = subpath.substr(start, end - start);
    // Depth is tested at each "..", not at the end: "../x" would finish at 0 although it left the
    // base on the way. "a/../../x" goes 1, 0, -1 and is refused at the second "..".
    if (segment == "..") {
      if (--depth < 0)
        return base::fail(std::string(kSubpathOutsideBase), base::ErrorKind::Invalid);
    } else if (!segment.empty() && segment != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return {};
}

bool sameAccount(const database::queries::Connection& stored, const protocol::Endpoint& ep) {
  if (stored.Protocol != ep.Protocol || stored.Host != ep.Host || stored.Port != ep.Port ||
      stored.Username != ep.User)
    return false;
  // The parsed modes are compared rather than the raw Domain texts, so two texts that mean the
  // same mode still match.
  return ep.Protocol != "ftp" ||
         protocol::ftp::tlsMode(stored.Domain) == protocol::ftp::tlsMode(ep.Domain);
}

base::Result<protocol::Endpoint> buildEndpointFromConn(const base::Context& ctx,
                                                       const database::queries::Queries& queries,
                                                       std::string_view credentialKey,
                                                       std::string_view connectionID,
                                                       std::string_view subpath) {
  // A refused sub-path returns here, before a query is made or a secret is opened.
  VN_TRY(checkSubpath(subpath));
  auto conn = queries.GetConnection(ctx, connectionID);
  if (!conn) return std::unexpected(conn.error().wrap("connection not found"));
  auto open = [&](const std::string& sealed, std::string_view step) -> base::Result<std::string> {
    // An empty column means that no secret is stored, which is valid; handing it on to Decrypt
    // would treat it as sealed text.
    if (sealed.empty()) return std::string();
    auto plain = crypto::Decrypt(sealed, credentialKey);
    if (!plain) return std::unexpected(plain.error().wrap(step));
    return plain;
  };
  auto pass = open(conn->Password, "decrypting password");
  if (!pass) return std::unexpected(pass.error());
  auto key = open(conn->SshKey, "decrypt ssh key");
  if (!key) return std::unexpected(key.error());
  auto phrase = open(conn->SshPassphrase, "decrypt ssh passphrase");
  if (!phrase) return std::unexpected(phrase.error());

  protocol::Endpoint ep;
  ep.Protocol = conn->Protocol;
  ep.Path = buildFullPath(conn->BasePath, subpath);
  ep.Host = conn->Host;
  ep.Port = static_cast<int>(conn->Port);
  ep.User = conn->Username;
  ep.Pass = std::move(*pass);
  ep.Domain = conn->Domain;
  ep.AuthMethod = conn->AuthMethod;
  ep.SSHKey = std::move(*key);
  ep.SSHPassphrase = std::move(*phrase);
  ep.BaseRealPath = conn->BaseRealPath;
  return ep;
}

}  // namespace varnel::server
