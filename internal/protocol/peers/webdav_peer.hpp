#pragma once

// The WebDAV servers of tests/peers, started on first use: Apache (HTTP/1.1) and lighttpd
// (HTTP/2 on HTTPS); fresh collections on them, their contract targets, and the fixture of the
// tests that call the handler on them. Include it in one source file of each executable that
// tests WebDAV.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/slashpath.hpp"
#include "internal/base/strings.hpp"
#include "internal/protocol/contract_testing.hpp"
#include "internal/protocol/peers/curl_peer.hpp"
#include "internal/protocol/webdav.hpp"
#include "internal/testing/peer_server.hpp"

namespace varnel::protocol::testing::webdavpeer {

// Apache (HTTP/1.1) and lighttpd (offers HTTP/2 on HTTPS), each with its own test CA: both
// CAs go into one bundle.
struct DavServers {
  CurlPeer apache{"webdav-server.sh"};
  CurlPeer lighttpd{"webdav2-server.sh"};
  DavServers() {
    std::string bundle = lighttpd.dir() + "/ca-bundle.pem";
    std::ofstream out(bundle);
    out << varnel::testing::readText(apache.get("CA_FILE"))
        << varnel::testing::readText(lighttpd.get("CA_FILE"));
    out.close();
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  }
};

inline DavServers& servers() {
  static DavServers s;
  return s;
}

inline CurlPeer& server() {
  return servers().apache;
}

// A new, empty collection below a location of server s on port.
inline Endpoint freshOn(const CurlPeer& s, int port, const std::string& location) {
  static std::atomic<int> n{0};
  Endpoint ep;
  ep.Protocol = "webdav";
  ep.Host = s.get("HOST");
  ep.Port = port;
  ep.User = s.get("USER");
  ep.Pass = s.get("PASS");
  ep.Path = "/" + location + "/run-" + std::to_string(++n);
  auto made = NewWebDAV()->MkdirAll(base::Context::background(), ep, "");
  EXPECT_TRUE(made) << made.error().message();
  return ep;
}

// On Apache: HTTPS on the peer's port, or plain HTTP on port 80.
inline Endpoint fresh(const std::string& location, bool tls) {
  return freshOn(server(), tls ? server().intValue("HTTPS_PORT") : 80, location);
}

// On lighttpd, over HTTPS only.
inline Endpoint freshH2(const std::string& location) {
  auto& s = servers().lighttpd;
  return freshOn(s, s.intValue("HTTPS_PORT"), location);
}

// The base /dav on a stand-in WebDAV server on the port (HTTPS, as on any port but 80).
inline Endpoint standIn(int port) {
  Endpoint ep;
  ep.Protocol = "webdav";
  ep.Host = "127.0.0.1";
  ep.Port = port;
  ep.Path = "/dav";
  return ep;
}

inline ContractTarget target(std::string name, std::function<Endpoint()> make) {
  ContractTarget t;
  t.name = std::move(name);
  t.handler = [] { return NewWebDAV(); };
  t.fresh = std::move(make);
  t.writeAt = false;
  t.wrongPassword = varnel::testing::wrongPassword<Endpoint>;
  t.refused = varnel::testing::refusingPort<Endpoint>;
  return t;
}

// The targets of the contract and of the engine's suites over it: both servers, with basic
// and digest logins.
inline std::vector<ContractTarget> contractTargets() {
  return {target("BasicHttps", [] { return fresh("basic", true); }),
          target("DigestHttp", [] { return fresh("digest", false); }),
          target("LighttpdBasic", [] { return freshH2("basic"); }),
          target("LighttpdDigest", [] { return freshH2("digest"); })};
}

class WebDAVPeer : public ::testing::Test {
 protected:
  base::Status put(const Endpoint& ep, const std::string& path, const std::string& content) {
    base::StringReader src(content);
    return h_->WriteFile(ctx_, ep, path, src, -1);
  }

  static base::Result<std::string> drain(base::Result<ReaderPtr> r) {
    return testing::drain(std::move(r));
  }

  base::Context ctx_ = base::Context::background();
  std::shared_ptr<Handler> h_ = NewWebDAV();
};

}  // namespace varnel::protocol::testing::webdavpeer
