#pragma once

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/testing/command.hpp"
#include "internal/testing/loopback.hpp"
#include "internal/testing/temp_dir.hpp"

// Starts one of the tests/peers scripts (a real server on 127.0.0.1) and stops it by pid.
namespace varnel::testing {

// For the contract suite: the endpoint with a wrong password, and one whose port refuses.
template <typename Endpoint>
Endpoint wrongPassword(Endpoint ep) {
  ep.Pass += "-wrong";
  return ep;
}
template <typename Endpoint>
Endpoint refusingPort(Endpoint ep) {
  ep.Port = freePort();
  return ep;
}

inline std::string scriptPath(const std::string& name) {
  const char* src = std::getenv("VARNEL_SOURCE_DIR");
  std::string root = src != nullptr ? src : VARNEL_SOURCE_DIR_FALLBACK;
  return root + "/tests/peers/" + name;
}

// A port for a server a test starts (a peer script's or varnel's own) from the scripts'
// allocator, which hands ports out in turn across the machine and below the kernel's range for
// outgoing connections, so servers that tests start at once never pick the same one; 0 when it
// has none. A port merely free now (freePort) may be bound by another test's server before ours.
inline int serverPort() {
  auto run = runCommand("bash -c 'source \"$0\" && free_port' '" + scriptPath("lib.sh") + "'");
  if (run.status != 0) return 0;
  try {
    return std::stoi(run.out);
  } catch (const std::exception&) {
    return 0;
  }
}

class PeerServer {
 public:
  explicit PeerServer(std::string script) : script_(scriptPath(script)) {}
  PeerServer(const PeerServer&) = delete;
  ~PeerServer() { stop(); }

  // Runs "script start DIR PORT"; false with the reason in error() when it failed.
  bool start(int port = 0) {
    if (!folder_) {
      try {
        folder_.emplace("varnel-peer");
      } catch (const std::exception& e) {
        return fail(e.what());
      }
      dir_ = folder_->string();
    }
    if (port == 0) port = port_ != 0 ? port_ : serverPort();
    if (port == 0) return fail("no free port for " + script_);
    port_ = port;
    std::string cmd = script_ + " start " + dir_ + " " + std::to_string(port) + " " +
                      std::to_string(::getpid()) + " 2>&1";
    auto [status, out] = runCommand(cmd);
    if (status == -1) return fail("could not run " + script_);
    if (status != 0) return fail(script_ + " failed:\n" + out);
    for (std::size_t pos = 0; pos < out.size();) {
      std::size_t nl = out.find('\n', pos);
      std::string line = out.substr(pos, nl - pos);
      pos = nl == std::string::npos ? out.size() : nl + 1;
      if (auto eq = line.find('='); eq != std::string::npos)
        values_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    running_ = true;
    return true;
  }

  void stop() {
    if (!running_) return;
    std::string cmd = script_ + " stop " + dir_ + " >/dev/null 2>&1";
    (void)std::system(cmd.c_str());
    running_ = false;
  }

  // Stops the server and removes its folder.
  void destroy() {
    stop();
    folder_.reset();
    dir_.clear();
  }

  std::string get(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? "" : it->second;
  }
  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  const std::string& error() const { return error_; }

 private:
  bool fail(std::string why) {
    error_ = std::move(why);
    return false;
  }

  std::string script_;
  std::optional<TempDir> folder_;
  std::string dir_;
  int port_ = 0;
  bool running_ = false;
  std::map<std::string, std::string> values_;
  std::string error_;
};

// Pids of the processes with an argument that contains text (a run's own folder or file).
inline std::vector<int> processesNaming(const std::string& text) {
  std::vector<int> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    FILE* f = std::fopen((entry.path() / "cmdline").c_str(), "rb");
    if (f == nullptr) continue;
    std::string args;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
      args.append(buf, n);
    std::fclose(f);
    if (args.find(text) != std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

// Processes stopped (SIGSTOP) the way a hung server stops answering: their connections stay
// open and the kernel still takes bytes, but no answer comes. Let go on destruction.
class StoppedProcesses {
 public:
  StoppedProcesses() = default;
  StoppedProcesses(const StoppedProcesses&) = delete;
  StoppedProcesses& operator=(const StoppedProcesses&) = delete;
  ~StoppedProcesses() { resume(); }
  // False when none of them could be stopped.
  bool stop(const std::vector<int>& pids) {
    for (int pid : pids)
      if (::kill(pid, SIGSTOP) == 0) stopped_.push_back(pid);
    return !stopped_.empty();
  }
  void resume() {
    for (int pid : stopped_)
      ::kill(pid, SIGCONT);
    stopped_.clear();
  }

 private:
  std::vector<int> stopped_;
};

inline std::string readText(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
    out.append(buf, n);
  std::fclose(f);
  return out;
}

}  // namespace varnel::testing
