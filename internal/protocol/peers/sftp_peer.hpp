#pragma once

// One sshd per test executable, started from tests/peers/sftp-server.sh before the first test
// (skipped as a whole when not root), its contract target, and the fixture of the tests that
// call the handler on it. Include it in one source file of each executable that tests SFTP.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/base/slashpath.hpp"
#include "internal/base/strings.hpp"
#include "internal/protocol/contract_testing.hpp"
#include "internal/protocol/sftp.hpp"
#include "internal/testing/peer_server.hpp"
#include "internal/testing/peer_skip.hpp"

namespace varnel::protocol::testing::sftppeer {

// One sshd for the whole executable; skipped as a whole when not root.
class SftpServer : public ::testing::Environment {
 public:
  static SftpServer* get() { return instance; }
  void SetUp() override {
    if (::geteuid() != 0) VN_SKIP_FOR_WANT_OF_PEER("SFTP peer tests need root (sshd runs as root)");
    ASSERT_TRUE(server.start()) << server.error();
    knownHosts = server.dir() + "/client_known_hosts";
    handler = NewSFTP(options());
  }
  void TearDown() override {
    handler.reset();
    server.destroy();
  }
  SFTPOptions options(const std::string& known = "") const {
    SFTPOptions o;
    o.knownHostsFile = known.empty() ? knownHosts : known;
    o.connectTimeout = std::chrono::seconds(5);
    o.ioTimeout = std::chrono::seconds(20);
    return o;
  }
  // An endpoint whose base is a new, empty folder owned by the test user.
  Endpoint fresh() {
    std::string dir = server.get("SFTP_ROOT") + "/t" + std::to_string(++counter);
    std::filesystem::create_directories(dir);
    chownToUser(dir);
    Endpoint ep;
    ep.Protocol = "sftp";
    ep.Host = "127.0.0.1";
    ep.Port = server.port();
    ep.User = server.get("SFTP_USER");
    ep.Pass = server.get("SFTP_PASS");
    ep.Path = dir;
    return ep;
  }
  void chownToUser(const std::string& path) {
    std::string cmd = "chown -R " + server.get("SFTP_USER") + " " + path;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // The processes below the listening sshd: those of every session it serves.
  std::set<int> sessionProcesses() const {
    std::map<int, std::vector<int>> children;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      std::string stat = varnel::testing::readText((entry.path() / "stat").string());
      auto close = stat.rfind(')');  // the command name may hold blanks and parentheses
      if (close == std::string::npos) continue;
      int pid = 0, parent = 0;
      char state = 0;
      if (std::sscanf(stat.c_str(), "%d", &pid) != 1 ||
          std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2)
        continue;
      children[parent].push_back(pid);
    }
    std::set<int> out;
    std::vector<int> todo{std::stoi(varnel::testing::readText(server.dir() + "/sshd.pid"))};
    while (!todo.empty()) {
      int pid = todo.back();
      todo.pop_back();
      for (int child : children[pid])
        if (out.insert(child).second) todo.push_back(child);
    }
    return out;
  }

  static inline SftpServer* instance = nullptr;
  varnel::testing::PeerServer server{"sftp-server.sh"};
  std::string knownHosts;
  std::shared_ptr<Handler> handler;
  std::atomic<int> counter{0};
};

[[maybe_unused]] inline auto* const kEnv = [] {
  SftpServer::instance = new SftpServer;
  return ::testing::AddGlobalTestEnvironment(SftpServer::instance);
}();

inline ContractTarget contractTarget() {
  return ContractTarget{.name = "sftp",
                        .handler = [] { return SftpServer::get()->handler; },
                        .fresh = [] { return SftpServer::get()->fresh(); },
                        // The base's failed listing marks it incomplete (as the local handler
                        // does), which keeps a mirror from deleting.
                        .missingBaseListing = ContractTarget::MissingBase::Incomplete,
                        .wrongPassword = varnel::testing::wrongPassword<Endpoint>,
                        .refused = varnel::testing::refusingPort<Endpoint>};
}

class SftpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = SftpServer::get();
    ep_ = env_->fresh();
    sftp_ = std::make_shared<SFTP>(env_->options());
  }
  std::string text(const base::Status& s) { return s ? "<ok>" : s.error().message(); }
  base::Status put(const std::string& rel, const std::string& content) {
    base::StringReader src(content);
    return sftp_->WriteFile(ctx_, ep_, rel, src, static_cast<std::int64_t>(content.size()));
  }

  SftpServer* env_ = nullptr;
  Endpoint ep_;
  std::shared_ptr<SFTP> sftp_;
  base::Context ctx_ = base::Context::background();
};

}  // namespace varnel::protocol::testing::sftppeer
