#pragma once

// One real server per test executable, started on first use from a tests/peers script and
// removed at exit; its test CA becomes SSL_CERT_FILE for every handler call.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/gostyle.hpp"
#include "internal/protocol/peers/peer_server.hpp"

namespace varnel::protocol::peers {

class CurlPeer {
 public:
  explicit CurlPeer(const std::string& script) : server_(script) {
    if (!server_.start()) {
      std::fprintf(stderr, "%s\n", server_.error().c_str());
      std::abort();
    }
    ::setenv("SSL_CERT_FILE", server_.get("CA_FILE").c_str(), 1);
  }
  CurlPeer(const CurlPeer&) = delete;
  CurlPeer& operator=(const CurlPeer&) = delete;
  ~CurlPeer() { server_.destroy(); }
  std::string get(const std::string& key) const { return server_.get(key); }
  int intValue(const std::string& key) const { return std::stoi(server_.get(key)); }
  const std::string& dir() const { return server_.dir(); }

 private:
  PeerServer server_;
};

// Whether an error text carries words the engine classifies as a failed login.
inline bool readsAsAuthFailure(const std::string& text) {
  std::string t = base::toLower(text);
  for (const char* needle : {"authentication failed", "login incorrect", "access denied"})
    if (t.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace varnel::protocol::peers
