#include "internal/transfer/overlap.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string_view>

#include "internal/base/resolve.hpp"
#include "internal/base/slashpath.hpp"
#include "internal/base/strings.hpp"
#include "internal/protocol/local.hpp"
#include "internal/protocol/local_fs.hpp"

namespace varnel::transfer {

namespace {

// A host name lookup never holds a job up for long; unresolved, the name itself is compared.
constexpr auto kLookupLimit = std::chrono::seconds(5);

bool isLocal(const Place& p) {
  return p.protocol == "local";
}

// The folder a local path names with every link resolved; its absolute cleaned form when it
// cannot be resolved.
std::string realFolder(const std::string& path) {
  if (auto real = protocol::localfs::realPath(path)) return *real;
  auto abs = protocol::safePath(path, "");
  return abs ? *abs : base::cleanPath(path);
}

// The device and inode of the folder and of each folder above it, the folder first; it stops
// at the first that cannot be read.
std::vector<base::FileID> chainOf(const std::string& realPath) {
  std::vector<base::FileID> chain;
  if (!realPath.starts_with('/')) return chain;
  for (std::string p = realPath;; p = base::dirName(p)) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) break;
    chain.push_back({st.st_dev, st.st_ino});
    if (p == "/") break;
  }
  return chain;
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

bool isLoopback(std::string_view ip) {
  return ip.starts_with("127.") || ip == "::1" || ip.starts_with("::ffff:127.");
}

// The addresses of this machine's interfaces.
std::set<std::string> interfaceAddresses() {
  std::set<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    const void* addr = nullptr;
    if (i->ifa_addr->sa_family == AF_INET)
      addr = &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    else if (i->ifa_addr->sa_family == AF_INET6)
      addr = &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
    if (addr != nullptr && ::inet_ntop(i->ifa_addr->sa_family, addr, buf, sizeof buf) != nullptr)
      out.insert(buf);
  }
  ::freeifaddrs(list);
  return out;
}

// Protocol, host, port and user. An S3 host is an address of a service, not a machine.
Place serverOf(const base::Context& ctx, const protocol::Endpoint& ep) {
  Place p;
  p.protocol = ep.Protocol;
  p.port = portOf(ep);
  p.user = ep.User;
  if (isLocal(p)) return p;
  if (ep.Protocol != "s3" && !ep.Host.empty()) {
    auto addrs = base::resolve(ctx, ep.Host, p.port, base::Clock::now() + kLookupLimit);
    if (addrs)
      for (const auto& a : *addrs)
        p.hosts.push_back(a.ip);
  }
  if (p.hosts.empty()) {
    p.hosts.push_back(base::toLower(ep.Host));
    return p;
  }
  auto own = interfaceAddresses();
  p.thisMachine = std::any_of(p.hosts.begin(), p.hosts.end(), [&](const std::string& ip) {
    return isLoopback(ip) || own.contains(ip);
  });
  return p;
}

// The path and the folder of this machine of dir below a side whose server is known.
Place placeBelow(const base::Context& ctx, protocol::Handler* handler, const protocol::Endpoint& ep,
                 Place p, const std::string& dir) {
  p.path.clear();
  p.chain.clear();
  if (isLocal(p)) {
    auto abs = protocol::safePath(ep.Path, dir);
    p.path = realFolder(abs ? *abs : ep.Path);
    p.chain = chainOf(p.path);
    return p;
  }
  auto* resolver = dynamic_cast<protocol::PathResolver*>(handler);
  auto real = resolver != nullptr ? resolver->RealPath(ctx, ep, dir)
                                  : base::Result<std::string>(base::fail("no canonical form"));
  if (!real) {
    protocol::Endpoint below = ep;
    below.Path = dir.empty() ? ep.Path : ep.Path + "/" + dir;
    p.path = remoteFolder(below);
    return p;
  }
  p.path = base::cleanPath(*real);
  if (p.thisMachine) p.chain = chainOf(realFolder(p.path));
  return p;
}

// path is base or lies below it; "" is the base of every relative path, "/" of every absolute.
bool pathWithin(std::string_view path, std::string_view base) {
  if (path == base) return true;
  if (base.empty()) return !path.starts_with('/');
  if (base == "/") return path.starts_with('/');
  return path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/';
}

bool sameHost(const Place& a, const Place& b) {
  if (a.thisMachine && b.thisMachine) return true;
  return std::any_of(a.hosts.begin(), a.hosts.end(), [&](const std::string& h) {
    return std::find(b.hosts.begin(), b.hosts.end(), h) != b.hosts.end();
  });
}

bool sameServer(const Place& a, const Place& b) {
  return !isLocal(a) && a.protocol == b.protocol && a.port == b.port && a.user == b.user &&
         sameHost(a, b);
}

// An SMB side's share, the first element of its path: two shares of one server may be one
// folder on its disk.
std::string_view shareOf(const Place& p) {
  if (p.protocol != "smb") return {};
  std::string_view path = p.path;
  return path.substr(0, path.find('/'));
}

// The folders of this machine are compared by device and inode where a local side takes part
// (two remote accounts on this machine may each be locked into a folder of their own).
bool comparableHere(const Place& a, const Place& b) {
  return (isLocal(a) || isLocal(b)) && !a.chain.empty() && !b.chain.empty();
}

// inner is outer or lies below it.
bool within(const Place& inner, const Place& outer) {
  if ((isLocal(inner) && isLocal(outer)) || sameServer(inner, outer))
    if (pathWithin(inner.path, outer.path)) return true;
  if (!comparableHere(inner, outer)) return false;
  return std::find(inner.chain.begin(), inner.chain.end(), outer.chain.front()) !=
         inner.chain.end();
}

// Whether a folder below dst could be found in src: only then is a look per folder worth it.
bool mayMeet(const Place& src, const Place& dst) {
  if (isLocal(src) && isLocal(dst)) return true;
  if (sameServer(src, dst)) return true;
  return (isLocal(src) && dst.thisMachine) || (isLocal(dst) && !src.chain.empty());
}

}  // namespace

Place locate(const base::Context& ctx, protocol::Handler* handler, const protocol::Endpoint& ep) {
  return placeBelow(ctx, handler, ep, serverOf(ctx, ep), "");
}

bool overlap(const Place& a, const Place& b) {
  return within(a, b) || within(b, a);
}

bool pathsComparable(const Place& a, const Place& b) {
  if (isLocal(a) && isLocal(b)) return true;
  if (isLocal(a) || isLocal(b)) return !(isLocal(a) ? b : a).thisMachine;
  // Sides without a host name are no host that two protocols could share.
  const auto unnamed = [](const Place& p) { return p.hosts.size() == 1 && p.hosts[0].empty(); };
  if (unnamed(a) || unnamed(b) || !sameHost(a, b)) return true;
  return sameServer(a, b) && shareOf(a) == shareOf(b);
}

SourceFence::SourceFence(const base::Context& ctx, protocol::Handler& src,
                         const protocol::Endpoint& srcEp, protocol::Handler& dst,
                         const protocol::Endpoint& dstEp)
    : ctx_(ctx),
      dst_(dst),
      dstEp_(dstEp),
      src_(locate(ctx, &src, srcEp)),
      dstBase_(locate(ctx, &dst, dstEp)),
      mayMeet_(mayMeet(src_, dstBase_)) {}

bool SourceFence::inSource(const std::string& relPath) {
  if (!mayMeet_) return false;
  std::string dir = base::dirName(relPath);
  if (dir == ".") dir.clear();
  auto it = folders_.find(dir);
  if (it == folders_.end()) {
    bool inside = within(placeBelow(ctx_, &dst_, dstEp_, dstBase_, dir), src_);
    it = folders_.emplace(dir, inside).first;
  }
  return it->second;
}

}  // namespace varnel::transfer
