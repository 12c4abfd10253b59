// S3 through the engine: the classification of the handler's failures and the mirror suite
// against the s3rver of tests/peers (on 127.0.0.1), and a job from a stand-in whose object runs
// on past its listed size.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <stop_token>
#include <string>

#include "internal/protocol/local.hpp"
#include "internal/protocol/peers/s3_peer.hpp"
#include "internal/protocol/s3.hpp"
#include "internal/testing/stand_in_http.hpp"
#include "internal/transfer/engine/mirror_test_suite.hpp"
#include "internal/transfer/engine/peer_job_testing.hpp"
#include "internal/transfer/errors_test_suite.hpp"

namespace varnel::transfer {
namespace {

using namespace protocol;
using namespace protocol::testing::s3peer;
using testing::HandlerErrorContract;
using testing::MirrorFromPeer;

INSTANTIATE_TEST_SUITE_P(S3, HandlerErrorContract, ::testing::ValuesIn(contractTargets()),
                         protocol::testing::ContractTarget::testName);
INSTANTIATE_TEST_SUITE_P(S3, MirrorFromPeer, ::testing::Values(target("Http", Via::Http)),
                         protocol::testing::ContractTarget::testName);

// A loopback stand-in for the service that lists one object of kListed bytes and, asked for
// it, sends a chunked body that goes on far longer (a wrong listing, or a file without end):
// up to kSent bytes, or until the client hangs up.
class EndlessS3 {
 public:
  static constexpr int kListed = 1000;
  static constexpr std::size_t kSent = 32u << 20;
  Endpoint endpoint() const { return standIn(server_.port()); }
  std::size_t sent() const { return sent_.load(); }

 private:
  void session(int c, const std::stop_token& stop) {
    timeval tv{10, 0};
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (auto req = varnel::testing::readRequest(c)) answer(c, *req, stop);
  }
  void answer(int c, const varnel::testing::StandInRequest& req, const std::stop_token& stop) {
    auto send = [&](const std::string& text) {
      return ::send(c, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    };
    if (req.target.find("list-type=2") != std::string::npos) {
      std::string body =
          "<ListBucketResult><IsTruncated>false</IsTruncated><Contents>"
          "<Key>pre/endless.bin</Key><Size>" +
          std::to_string(kListed) +
          "</Size><LastModified>2024-01-02T03:04:05.000Z</LastModified>"
          "</Contents></ListBucketResult>";
      send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body);
      return;
    }
    if (!send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n")) return;
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'e') + "\r\n";
    while (!stop.stop_requested() && sent_ < kSent && send(chunk))
      sent_ += 0x10000;
    send("0\r\n\r\n");
  }

  std::atomic<std::size_t> sent_{0};
  varnel::testing::StandInServer server_{
      [this](int c, const std::stop_token& stop) { session(c, stop); }};
};

// A source whose stream goes on past its listed size: the copy stops at the size, the file
// fails and leaves nothing to resume from, and the disk gains no more than one buffer past it.
TEST(S3StandIn, AnObjectLongerThanListedFailsAtItsSize) {
  EndlessS3 server;
  transfer::testing::PeerJob job({NewS3(), NewLocal()});
  Endpoint local;
  local.Protocol = "local";
  local.Path = (job.dir() / "dst").string();
  std::filesystem::create_directories(local.Path);
  auto id = job.run(job.pair(server.endpoint(), local, "copy"));
  auto row = job.job(id);
  EXPECT_EQ(row.state, "FAILED");
  EXPECT_EQ(row.errorCode, "ALL_FILES_FAILED");
  auto rows = job.files(id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, "FAILED");
  EXPECT_EQ(rows[0].errorMessage, "size mismatch: more than 1000 bytes");
  EXPECT_EQ(rows[0].resumeOffset, 0);
  std::error_code ec;
  auto written = std::filesystem::file_size(local.Path + "/endless.bin", ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_LE(written, EndlessS3::kListed + base::kCopyBufferSize);
}

}  // namespace
}  // namespace varnel::transfer
