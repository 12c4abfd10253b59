#pragma once

// The FTP servers of tests/peers, started on first use: vsftpd (plain, explicit and implicit
// TLS), pure-ftpd (MLSD) and pyftpdlib (MLSD); fresh bases on them, their contract targets, and the
// fixtures of the tests that call the handler on them. Include it in one source file of each
// executable that tests FTP.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/slashpath.hpp"
#include "internal/base/strings.hpp"
#include "internal/protocol/contract_testing.hpp"
#include "internal/protocol/ftp.hpp"
#include "internal/protocol/peers/curl_peer.hpp"
#include "internal/testing/peer_server.hpp"

namespace varnel::protocol::testing::ftppeer {

inline CurlPeer& server() {
  static CurlPeer peer("ftp-server.sh");
  return peer;
}

// A peer of tests/peers started by its script, or the run ends here; stop is called at exit.
inline varnel::testing::PeerServer* startPeerServer(const char* script, void (*stop)()) {
  auto* p = new varnel::testing::PeerServer(script);
  if (!p->start()) {
    std::fprintf(stderr, "%s\n", p->error().c_str());
    std::abort();
  }
  std::atexit(stop);
  return p;
}

// The second server: pure-ftpd, which offers MLSD (plain FTP only).
inline varnel::testing::PeerServer& pure() {
  static auto* peer = startPeerServer("pure-ftpd-server.sh", [] { pure().destroy(); });
  return *peer;
}

// The third server: pyftpdlib, which offers MLSD and lists every name as it is on disk (plain
// FTP only).
inline varnel::testing::PeerServer& pyftpdlib() {
  static auto* peer = startPeerServer("pyftpdlib-server.sh", [] { pyftpdlib().destroy(); });
  return *peer;
}

// "plain" and "explicit" talk to the vsftpd instance that offers AUTH TLS, "implicit" to the
// other, "mlsd" to pure-ftpd, "pyftpdlib" to pyftpdlib.
inline Endpoint endpoint(const std::string& mode) {
  Endpoint ep;
  ep.Protocol = "ftp";
  if (mode == "mlsd" || mode == "pyftpdlib") {
    auto& s = mode == "mlsd" ? pure() : pyftpdlib();
    ep.Host = s.get("HOST");
    ep.Port = std::stoi(s.get("PORT"));
    ep.User = s.get("USER");
    ep.Pass = s.get("PASS");
    return ep;
  }
  auto& s = server();
  ep.Host = s.get("HOST");
  ep.Port = s.intValue(mode == "implicit" ? "IMPLICIT_PORT" : "EXPLICIT_PORT");
  ep.User = s.get("USER");
  ep.Pass = s.get("PASS");
  ep.Domain = mode == "implicit" ? " Implicit " : mode;
  return ep;
}

// A new, empty folder on the server as the base.
inline Endpoint fresh(const std::string& mode) {
  static std::atomic<int> n{0};
  Endpoint ep = endpoint(mode);
  ep.Path = "/run-" + std::to_string(++n);
  auto made = NewFTP()->MkdirAll(base::Context::background(), ep, "");
  EXPECT_TRUE(made) << made.error().message();
  return ep;
}

// The folder on disk that the server shows as the base.
inline std::filesystem::path onDisk(const Endpoint& ep) {
  std::string root = server().get("ROOT");
  if (ep.User == pure().get("USER")) root = pure().get("ROOT");
  // By its account's prefix (pyftpdlib-server.sh), so other tests do not start it.
  if (ep.User.starts_with("vnpy")) root = pyftpdlib().get("ROOT");
  return std::filesystem::path(root) / ep.Path.substr(1);
}

// Gives what a test made on disk to the server's user, as if uploaded.
inline void ownByServer(const Endpoint& ep) {
  std::string cmd = "chown -R " + ep.User + " '" + onDisk(ep).string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

inline ContractTarget target(std::string mode) {
  ContractTarget t;
  t.name = mode == "plain"      ? "Plain"
           : mode == "explicit" ? "ExplicitTls"
           : mode == "implicit" ? "ImplicitTls"
                                : "PureFtpdMlsd";
  t.handler = [] { return NewFTP(); };
  t.fresh = [mode] { return fresh(mode); };
  t.writeCreatesParents = false;
  t.writeAtKeepsTail = mode != "mlsd";
  t.wrongPassword = varnel::testing::wrongPassword<Endpoint>;
  t.refused = varnel::testing::refusingPort<Endpoint>;
  return t;
}

// The targets of the contract and of the engine's suites over it: every mode of vsftpd and
// pure-ftpd.
inline std::vector<ContractTarget> contractTargets() {
  return {target("plain"), target("explicit"), target("implicit"), target("mlsd")};
}

// A stand-in FTP server on the port, which lets anyone in.
inline Endpoint standIn(int port) {
  Endpoint ep;
  ep.Protocol = "ftp";
  ep.Host = "127.0.0.1";
  ep.Port = port;
  ep.User = "u";
  ep.Pass = "p";
  return ep;
}

class FTPPeer : public ::testing::Test {
 protected:
  base::Result<std::string> read(const Endpoint& ep, const std::string& path) {
    return drain(h_->ReadFile(ctx_, ep, path));
  }

  base::Context ctx_ = base::Context::background();
  std::shared_ptr<Handler> h_ = NewFTP();
};

// vsftpd lists with LIST (hidden names only with -a, a missing folder as an empty listing);
// pure-ftpd with MLSD, where a link is "type=OS.unix=slink" with the link's own size.
class FTPServers : public FTPPeer, public ::testing::WithParamInterface<std::string> {
 public:
  static std::string testName(const ::testing::TestParamInfo<std::string>& info) {
    return info.param == "plain" ? "Vsftpd" : info.param == "mlsd" ? "PureFtpd" : "Pyftpdlib";
  }
};

// The servers of the tests of how far a listing is trusted: pyftpdlib too, which lists a name
// holding a line break as it is (pure-ftpd leaves such names out).
class FTPListingServers : public FTPServers {};

}  // namespace varnel::protocol::testing::ftppeer
