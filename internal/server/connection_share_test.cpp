// The connection cap shared fairly: clients on many addresses that hold idle connections,
// event streams or slow request bodies cannot keep a new client away from the pages.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/server/job_pages_testing.hpp"
#include "internal/server/server_testing.hpp"

namespace varnel::server {
namespace {

using ::testing::HasSubstr;
using testing::kAdminPassword;
using testing::kAdminUser;
using testing::RawConn;
using testing::TestServer;

// Eight client addresses holding their whole share each fill the listener's 512 slots.
constexpr int kAddresses = 8;
constexpr int kShare = 64;

std::string addressOf(int i) {
  return "127.0.0." + std::to_string(2 + i);
}

// A client on an address of its own signs in and loads the dashboard.
void expectNewClientSignsIn(TestServer& ts, const char* address = "127.0.0.10") {
  auto c = ts.client(address);
  EXPECT_EQ(c.get("/login").status, 200);
  auto login = c.postForm("/login", {{"username", kAdminUser}, {"password", kAdminPassword}});
  EXPECT_EQ(login.status, 303);
  EXPECT_EQ(login.header("Location"), "/dashboard");
  auto page = c.get("/dashboard");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("Recent Jobs"));
}

TEST(ConnectionShare, IdleConnectionsOfEightAddressesMakeRoomForANewClient) {
  TestServer ts;
  ts.createAdmin();
  std::vector<std::unique_ptr<RawConn>> held;
  for (int a = 0; a < kAddresses; ++a) {
    for (int i = 0; i < kShare; ++i) {
      held.push_back(std::make_unique<RawConn>(ts.port(), addressOf(a).c_str()));
      held.back()->send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
    }
  }
  // Served once each, and kept alive.
  for (std::size_t i = 0; i < held.size(); ++i)
    ASSERT_TRUE(held[i]->readUntil("{\"status\":\"ok\"}")) << i;
  // Each address has its whole share: one more of its own is refused.
  RawConn over(ts.port(), addressOf(0).c_str());
  over.send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(over.readUntil("HTTP/1.1 503 Service Unavailable"));

  expectNewClientSignsIn(ts);
}

TEST(ConnectionShare, EventStreamsOfEightAddressesMakeRoomForANewClient) {
  TestServer ts;
  auto owner = ts.signedIn();
  // The first is open before the others are asked for: it is the one open longest.
  std::vector<std::unique_ptr<RawConn>> streams;
  for (int a = 0; a < kAddresses; ++a) {
    for (int i = 0; i < kShare; ++i) {
      streams.push_back(std::make_unique<RawConn>(ts.port(), addressOf(a).c_str()));
      streams.back()->sendRequest(owner, "GET", "/api/events");
      if (streams.size() == 1) {
        ASSERT_TRUE(streams.front()->readUntil(": connected"));
      }
    }
  }
  for (std::size_t i = 0; i < streams.size(); ++i)
    ASSERT_TRUE(streams[i]->readUntil(": connected")) << i;
  expectNewClientSignsIn(ts);
  // The stream open longest made the room; its page opens it again.
  EXPECT_TRUE(streams.front()->readToEnd());
}

// Nine addresses each send their whole share of request heads and one byte of each body
// (every other address in chunks), more than the 512 slots hold, and send no more. Each body
// is asked for (100-continue) before the next connection comes, so the oldest is known.
TEST(ConnectionShare, SlowBodiesOfNineAddressesMakeRoomForANewClient) {
  TestServer ts;
  ts.createAdmin();
  constexpr int kSlowAddresses = 9;  // 127.0.0.2 to 127.0.0.10
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int a = 0; a < kSlowAddresses; ++a) {
    for (int i = 0; i < kShare; ++i) {
      auto& c = slow.emplace_back(std::make_unique<RawConn>(ts.port(), addressOf(a).c_str()));
      const bool chunked = a % 2 == 1;
      c->send(
          "POST /login HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
          "Content-Type: application/x-www-form-urlencoded\r\n" +
          std::string(chunked ? "Transfer-Encoding: chunked" : "Content-Length: 100000") +
          "\r\n\r\n");
      ASSERT_TRUE(c->readUntil("HTTP/1.1 100 Continue\r\n\r\n")) << slow.size();
      c->send(chunked ? "fffff\r\nu" : "u");
    }
  }
  // The last 64 took the slots of the first 64, the ones waiting longest for their bodies.
  for (int i = 0; i < kShare; ++i)
    EXPECT_TRUE(slow[i]->readToEnd()) << i;

  const auto started = std::chrono::steady_clock::now();
  expectNewClientSignsIn(ts, "127.0.0.11");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // The newest bodies still hold their slots.
  EXPECT_FALSE(slow.back()->readToEnd(std::chrono::milliseconds(100)));
}

}  // namespace
}  // namespace varnel::server
