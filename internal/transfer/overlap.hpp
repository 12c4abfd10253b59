#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/io.hpp"
#include "internal/protocol/handler.hpp"

namespace varnel::transfer {

// A folder of one side as its server sees it, which is what two sides are compared by: two
// texts may name one folder (a host by name and by address, a home-relative path, a link on
// the server, a bind mount here).
struct Place {
  std::string protocol;
  // The host's addresses, or its lower-cased name when it does not resolve; none for a local
  // folder.
  std::vector<std::string> hosts;
  // The host is this machine (a loopback address or one of its interfaces').
  bool thisMachine = false;
  int port = 0;
  std::string user;
  // The server's canonical path, links resolved; else the path as written, cleaned.
  std::string path;
  // A folder of this machine (a local side, or a remote one on this machine whose folder is
  // found here): the device and inode of the folder and of every folder above it, the folder
  // first. Empty when there is no such folder.
  std::vector<base::FileID> chain;
};

// One look per side: the host resolved (within the context and a few seconds), the path made
// canonical by the server where the handler can ask (a PathResolver), and a folder of this
// machine identified by device and inode. handler may be null: then the path stays as written.
Place locate(const base::Context& ctx, protocol::Handler* handler, const protocol::Endpoint& ep);

// a and b name one folder, or one lies inside the other: a job between them would read what it
// overwrites or delete what it copied.
bool overlap(const Place& a, const Place& b);

// Whether overlap can be trusted for a and b: both local (device and inode), remote sides on
// different machines, or one account of one server in one namespace. A remote side on this
// machine may show paths that are not this machine's (a share's folder, a chroot), and two
// protocols, accounts or shares of one host may name one disk differently: there only the
// folders themselves can tell (place markers).
bool pathsComparable(const Place& a, const Place& b);

// The mirror clean-up's last line: tells whether a destination file lies in the source folder
// or below it, reached by a route the preflight could not see (a bind mount of a sub-folder).
// One look per destination folder asked about, and none at all when the two sides can never
// meet.
class SourceFence {
 public:
  SourceFence(const base::Context& ctx, protocol::Handler& src, const protocol::Endpoint& srcEp,
              protocol::Handler& dst, const protocol::Endpoint& dstEp);
  bool inSource(const std::string& relPath);

 private:
  base::Context ctx_;
  protocol::Handler& dst_;
  const protocol::Endpoint& dstEp_;
  Place src_;
  Place dstBase_;
  bool mayMeet_ = false;
  std::map<std::string, bool, std::less<>> folders_;
};

}  // namespace varnel::transfer
