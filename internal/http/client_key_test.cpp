#include "internal/http/client_key.hpp"

#include <gtest/gtest.h>

namespace varnel::http {
namespace {

TEST(ClientKey, Ipv4AsItIsIpv6ByItsNetwork) {
  struct Case {
    const char* address;
    const char* key;
  } cases[] = {
      {"192.0.2.7:50000", "192.0.2.7"},
      {"192.0.2.7", "192.0.2.7"},
      {"[2001:db8:1:2:3:4:5:6]:443", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2:ffff::1]:1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::9", "2001:db8:1:2::/64"},
      {"[2001:db8:1:3::9]:2", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      // A dual-stack listener's IPv4 client is its IPv4 address, not one /64 of them all.
      {"::ffff:192.0.2.8", "192.0.2.8"},
      {"[::ffff:192.0.2.8]:80", "192.0.2.8"},
      {"not-an-address:1", "not-an-address"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(clientKey(c.address), c.key) << c.address;
}

}  // namespace
}  // namespace varnel::http
