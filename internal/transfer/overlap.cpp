#include "internal/transfer/overlap.hpp"

#include <climits>
#include <cstdlib>
#include <string_view>

#include "internal/base/gostyle.hpp"
#include "internal/protocol/local.hpp"

namespace varnel::transfer {

namespace {

// The folder a local path names with every link resolved; its absolute cleaned form when it
// cannot be resolved.
std::string realFolder(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) != nullptr) return buf;
  auto abs = protocol::safePath(path, "");
  return abs ? *abs : base::cleanPath(path);
}

// SMB and S3 paths start with a share or bucket name, with or without a leading separator;
// SMB names are case-insensitive and "\" separates as "/" does.
std::string remoteFolder(const protocol::Endpoint& ep) {
  std::string path = ep.Path;
  const bool smb = ep.Protocol == "smb";
  if (smb) {
    for (auto& c : path)
      if (c == '\\') c = '/';
    path = base::toLower(path);
  }
  path = base::cleanPath(path);
  if (smb || ep.Protocol == "s3") {
    auto start = path.find_first_not_of('/');
    path = start == std::string::npos ? "" : path.substr(start);
  }
  return path == "." ? "" : path;
}

int portOf(const protocol::Endpoint& ep) {
  if (ep.Port != 0) return ep.Port;
  if (ep.Protocol == "sftp") return 22;
  if (ep.Protocol == "smb") return 445;
  if (ep.Protocol == "webdav") return 443;
  if (ep.Protocol == "ftp") return ep.Domain == "implicit" ? 990 : 21;
  return 0;
}

bool sameServer(const protocol::Endpoint& a, const protocol::Endpoint& b) {
  return a.Protocol == b.Protocol && base::toLower(a.Host) == base::toLower(b.Host) &&
         portOf(a) == portOf(b) && a.User == b.User;
}

// path is base or lies below it; "" is the base of every relative path, "/" of every absolute.
bool within(std::string_view path, std::string_view base) {
  if (path == base) return true;
  if (base.empty()) return !path.starts_with('/');
  if (base == "/") return path.starts_with('/');
  return path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/';
}

bool nested(const std::string& a, const std::string& b) {
  return within(a, b) || within(b, a);
}

}  // namespace

bool sameLocation(const protocol::Endpoint& src, const protocol::Endpoint& dst) {
  if (src.Protocol == "local" && dst.Protocol == "local")
    return nested(realFolder(src.Path), realFolder(dst.Path));
  if (src.Protocol == "local" || dst.Protocol == "local" || !sameServer(src, dst)) return false;
  return nested(remoteFolder(src), remoteFolder(dst));
}

}  // namespace varnel::transfer
