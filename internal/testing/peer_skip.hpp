#pragma once

// Skips for want of what a peer test runs against (root to start its server, the server
// itself). CI sets VARNEL_REQUIRE_PEERS=1: there every such skip fails instead, so a green run
// has run every peer suite.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace varnel::testing {

inline bool peersRequired() {
  const char* v = std::getenv("VARNEL_REQUIRE_PEERS");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace varnel::testing

// In a test, a fixture's SetUp or an environment's SetUp, for a reason such as "needs root".
#define VN_SKIP_FOR_WANT_OF_PEER(reason)                                            \
  do {                                                                              \
    if (::varnel::testing::peersRequired())                                         \
      GTEST_FAIL() << (reason) << " (VARNEL_REQUIRE_PEERS=1: peers must run here)"; \
    GTEST_SKIP() << (reason);                                                       \
  } while (false)
