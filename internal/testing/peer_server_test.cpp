#include "internal/testing/peer_server.hpp"

#include <set>
#include <sstream>

#include <gtest/gtest.h>

namespace varnel::testing {
namespace {

// Peer scripts of several test executables pick their ports at the same moment; a port picked
// twice leaves one server unbound while its script sees the other's listener.
TEST(PeerPort, ShellsAskingAtOnceNeverShareAPort) {
  const int calls = 400;
  auto run = runCommand("seq " + std::to_string(calls) +
                        " | xargs -P 16 -I{} bash -c 'source \"$0\" && free_port' '" +
                        scriptPath("lib.sh") + "'");
  ASSERT_EQ(run.status, 0) << run.out;
  std::istringstream lines(run.out);
  std::set<int> ports;
  for (int port; lines >> port;) {
    EXPECT_GE(port, 20000);
    ports.insert(port);
  }
  EXPECT_EQ(ports.size(), static_cast<std::size_t>(calls));
  EXPECT_NE(serverPort(), 0);
}

}  // namespace
}  // namespace varnel::testing
