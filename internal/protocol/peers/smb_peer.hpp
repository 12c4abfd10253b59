#pragma once

// One smbd per test executable, started from tests/peers/smb-server.sh before the first test
// (skipped as a whole when not root), and its contract target. Include it in one source file
// of each executable that tests SMB.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "internal/protocol/contract_testing.hpp"
#include "internal/protocol/smb.hpp"
#include "internal/testing/peer_server.hpp"
#include "internal/testing/peer_skip.hpp"

// libsmbclient keeps a copy of its log file name per context it makes (talloc, which this code
// never calls itself; its frames hide the caller from the fast unwinder).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:debug_set_logfile\nleak:libtalloc.so\n";
}

namespace varnel::protocol::testing::smbpeer {

// One smbd for the whole executable; skipped as a whole when not root.
class SmbServer : public ::testing::Environment {
 public:
  static SmbServer* get() { return instance; }
  void SetUp() override {
    if (::geteuid() != 0) VN_SKIP_FOR_WANT_OF_PEER("SMB peer tests need root (smbd runs as root)");
    ASSERT_TRUE(server.start()) << server.error();
    handler = NewSMB(options());
  }
  void TearDown() override {
    handler.reset();
    server.destroy();
  }
  static SMBOptions options() {
    SMBOptions o;
    o.connectTimeout = std::chrono::seconds(5);
    o.ioTimeout = std::chrono::seconds(20);
    return o;
  }
  Endpoint account() const {
    Endpoint ep;
    ep.Protocol = "smb";
    ep.Host = "127.0.0.1";
    ep.Port = server.port();
    ep.User = server.get("SMB_USER");
    ep.Pass = server.get("SMB_PASS");
    return ep;
  }
  // An endpoint whose base is a new, empty folder inside the share.
  Endpoint fresh() {
    std::string name = "t" + std::to_string(++counter);
    std::string dir = local(name);
    std::filesystem::create_directories(dir);
    chownToUser(dir);
    Endpoint ep = account();
    ep.Path = server.get("SMB_SHARE") + "/" + name;
    return ep;
  }
  std::string local(const std::string& rel) const { return server.get("SMB_ROOT") + "/" + rel; }
  void chownToUser(const std::string& path) const {
    std::string cmd = "chown -R " + server.get("SMB_USER") + " " + path;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  static inline SmbServer* instance = nullptr;
  varnel::testing::PeerServer server{"smb-server.sh"};
  std::shared_ptr<Handler> handler;
  std::atomic<int> counter{0};
};

[[maybe_unused]] inline auto* const kEnv = [] {
  SmbServer::instance = new SmbServer;
  return ::testing::AddGlobalTestEnvironment(SmbServer::instance);
}();

inline ContractTarget contractTarget() {
  return ContractTarget{.name = "smb",
                        .handler = [] { return SmbServer::get()->handler; },
                        .fresh = [] { return SmbServer::get()->fresh(); },
                        // The base's failed listing marks it incomplete (as the local handler
                        // does), which keeps a mirror from deleting.
                        .missingBaseListing = ContractTarget::MissingBase::Incomplete,
                        .wrongPassword = varnel::testing::wrongPassword<Endpoint>,
                        .refused = varnel::testing::refusingPort<Endpoint>};
}

}  // namespace varnel::protocol::testing::smbpeer
