/*
 * Finds who listens on a TCP port in two steps: the kernel's socket tables give the inodes of the
 * listening sockets, then the descriptor links of the running processes are searched for one of
 * them. The PID found leads to a program name for the message. Each call reads a moving system, so
 * a process may vanish between the steps.
 */
#include "internal/platform/portowner.hpp"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

#include "internal/base/strings.hpp"

namespace varnel::platform {

namespace {

constexpr std::string_view kListenState = "0A";

// Socket inodes of the LISTEN entries for exactly that port in one /proc/net table.
void listeningInodes(const char* table, int port, std::set<std::string>& out) {
  // A table that cannot be opened yields no lines and so adds nothing, for example tcp6 on a
  // system without IPv6.
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
          inode))
      continue;
    if (state != kListenState) continue;
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    // Address and port are in hexadecimal: a local field ending in ":1F90" is port 8080.
    if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
    if (inode != "0") out.insert(inode);
  }
}

// The first process holding one of the sockets, or 0. This process comes last: a socket it
// inherited from its starter is the starter's, not ours.
long ownerPid(const std::set<std::string>& inodes) {
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  const long self = ::getpid();
  long found = 0;
  bool selfHolds = false;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Entries that are not processes, such as "self" or "net", do not parse as a whole positive
    // number.
    if (pid <= 0 || *end != '\0') continue;
    std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    // The process has ended or its descriptors may not be read by this user; a listener hidden
    // that way leads to the result 0.
    if (!fds) continue;
    while (dirent* f = readdir(fds)) {
      char target[128];
      std::string link = fdDir + "/" + f->d_name;
      // readlink() adds no terminating zero, so the view below takes its length from n.
      ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string_view t(target, static_cast<std::size_t>(n));
      if (!t.starts_with("socket:[") || !t.ends_with("]")) continue;
      // Cuts the digits out of the link: "socket:[12345]" has 14 characters, so 5 are taken from
      // index 8.
      if (inodes.contains(std::string(t.substr(8, t.size() - 9)))) {
        if (pid == self)
          selfHolds = true;
        else
          found = pid;
        break;
      }
    }
    closedir(fds);
    // A match on this process alone does not end the scan, as another holder may still follow.
    if (found) break;
  }
  closedir(proc);
  return found != 0 ? found : (selfHolds ? self : 0);
}

std::string processName(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return std::string(base::trimSpace(name));
}

}  // namespace

long portOwnerPid(int port) {
  std::set<std::string> inodes;
  listeningInodes("/proc/net/tcp", port, inodes);
  listeningInodes("/proc/net/tcp6", port, inodes);
  if (inodes.empty()) return 0;
  return ownerPid(inodes);
}

std::string identifyPortOwner(int port) {
  long pid = portOwnerPid(port);
  if (pid == 0) return "";
  std::string id = std::to_string(pid);
  std::string name = processName(pid);
  // The process can end after the scan, or its name be unreadable; the PID is still worth
  // reporting.
  if (name.empty()) return "unknown process (PID " + id + ")";
  std::string lower = base::toLower(name);
  if (lower == "varnel" || lower == "varnel.exe")
    return "another Varnel Handler instance (PID " + id + ")";
  return name + " (PID " + id + ")";
}

}  // namespace varnel::platform
