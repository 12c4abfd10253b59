#pragma once

// One real server per test executable, started on first use from a tests/peers script and
// removed at exit; its test CA becomes SSL_CERT_FILE for every handler call.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/strings.hpp"
#include "internal/protocol/handler.hpp"
#include "internal/testing/peer_server.hpp"

namespace varnel::protocol::testing {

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
  varnel::testing::PeerServer server_;
};

// The whole body of an opened file; the close's error when closing fails.
inline base::Result<std::string> drain(base::Result<ReaderPtr> r) {
  if (!r) return std::unexpected(r.error());
  auto text = base::readAll(**r);
  VN_TRY((*r)->close());
  return text;
}

// Whether an error text carries words the engine classifies as a failed login.
inline bool readsAsAuthFailure(const std::string& text) {
  std::string t = base::toLower(text);
  for (const char* needle : {"authentication failed", "login incorrect", "access denied"})
    if (t.find(needle) != std::string::npos) return true;
  return false;
}

// A cancelled context ends a call before it starts, and ends a stream that is open: the
// read of path (a large file) must fail with "context canceled" once ctx is cancelled.
inline void expectCancellationStops(Handler& h, const base::Context& ctx, const Endpoint& ep,
                                    const std::string& path) {
  auto [done, cancelNow] = base::withCancel(ctx);
  cancelNow();
  auto st = h.TestConnection(done, ep);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("context canceled"), std::string::npos)
      << st.error().message();

  auto [live, cancel] = base::withCancel(ctx);
  auto r = h.ReadFile(live, ep, path);
  ASSERT_TRUE(r) << r.error().message();
  cancel();
  std::vector<std::byte> buf(64 * 1024);
  base::Result<std::size_t> got = 1;
  for (int i = 0; i < 1000 && got && *got > 0; ++i)
    got = (*r)->read(buf);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("context canceled"), std::string::npos);
  (void)(*r)->close();
}

}  // namespace varnel::protocol::testing
