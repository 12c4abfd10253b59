// Request signing against the published SigV4 examples for S3 (the local S3 server does not
// check signatures), and the address forms of the S3 client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "internal/protocol/s3.hpp"

namespace varnel::protocol {
namespace {

// Accepts one connection on 127.0.0.1, keeps the request head and answers 200.
class OneShotServer {
 public:
  OneShotServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotServer() {
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Valid once the request was answered (after the client's perform returned).
  std::string head() {
    thread_.join();
    thread_ = std::thread([] {});
    return head_;
  }

 private:
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    timeval tv{2, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[8192];
    while (head_.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head_.append(buf, static_cast<std::size_t>(n));
    }
    head_ = head_.substr(0, head_.find("\r\n\r\n"));
    const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string head_;
};

s3::Client exampleClient() {
  s3::Client c;
  c.region = "us-east-1";
  c.accessKey = "AKIAIOSFODNN7EXAMPLE";
  c.secretKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  c.endpoint = "http://examplebucket.s3.amazonaws.com";
  c.bucket = "examplebucket";
  return c;
}

std::string signature(const std::string& head) {
  auto at = head.find("Signature=");
  if (at == std::string::npos) return "<none>";
  return head.substr(at + 10, 64);
}

// Sends a prepared request to a local listener in place of the example host.
std::string sendPrepared(curl::Transfer& t, OneShotServer& server) {
  t.setList(
      CURLOPT_CONNECT_TO,
      curl::Slist{fmt::format("examplebucket.s3.amazonaws.com:80:127.0.0.1:{}", server.port())});
  auto st = t.perform();
  EXPECT_TRUE(st) << (st ? "" : st.error().message());
  return server.head();
}

constexpr const char* kDate = "20130524T000000Z";

TEST(S3Signing, MatchesThePublishedExamples) {
  auto ctx = base::Context::background();
  {
    SCOPED_TRACE("GET object with a range");
    OneShotServer server;
    auto t = curl::Transfer::open(ctx, {});
    s3::prepare(*t, exampleClient(), nullptr, "test.txt", {}, s3::kEmptyHash, {"Range: bytes=0-9"},
                kDate);
    auto head = sendPrepared(*t, server);
    EXPECT_TRUE(head.starts_with("GET /test.txt HTTP/1.1")) << head;
    EXPECT_EQ(signature(head), "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  }
  {
    SCOPED_TRACE("PUT object with a signed payload");
    OneShotServer server;
    auto t = curl::Transfer::open(ctx, {});
    base::StringReader body("Welcome to Amazon S3.");
    s3::prepare(*t, exampleClient(), "PUT", "test$file.text", {},
                "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072",
                {"Date: Fri, 24 May 2013 00:00:00 GMT", "x-amz-storage-class: REDUCED_REDUNDANCY"},
                kDate);
    curl_easy_setopt(t->easy(), CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(t->easy(), CURLOPT_INFILESIZE_LARGE, curl_off_t{21});
    t->source(&body);
    auto head = sendPrepared(*t, server);
    EXPECT_TRUE(head.starts_with("PUT /test%24file.text HTTP/1.1")) << head;
    EXPECT_EQ(signature(head), "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
  }
  {
    SCOPED_TRACE("GET bucket with a query given out of order");
    OneShotServer server;
    auto t = curl::Transfer::open(ctx, {});
    s3::prepare(*t, exampleClient(), nullptr, "", {{"prefix", "J"}, {"max-keys", "2"}},
                s3::kEmptyHash, {}, kDate);
    auto head = sendPrepared(*t, server);
    EXPECT_TRUE(head.starts_with("GET /?max-keys=2&prefix=J HTTP/1.1")) << head;
    EXPECT_EQ(signature(head), "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
  }
}

TEST(S3Client, EndpointsAndAddressing) {
  struct Case {
    std::string host, domain, bucket, endpoint;
    bool pathStyle;
    std::string region;
  };
  const std::vector<Case> cases{
      {"", "", "bk", "https://bk.s3.amazonaws.com", false, "us-east-1"},
      {"", "eu-west-1", "bk", "https://bk.s3.eu-west-1.amazonaws.com", false, "eu-west-1"},
      {"", "", "dotted.bk", "https://s3.amazonaws.com", true, "us-east-1"},
      {"minio.local:9000", "", "bk", "https://minio.local:9000", true, "us-east-1"},
      {"http://127.0.0.1:9000/", "x-1", "bk", "http://127.0.0.1:9000", true, "x-1"},
      {"https://s3.example.com", "", "bk", "https://s3.example.com", true, "us-east-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.bucket);
    Endpoint ep;
    ep.Host = c.host;
    ep.Domain = c.domain;
    auto cl = s3::client(ep, {c.bucket, ""});
    EXPECT_EQ(cl.endpoint, c.endpoint);
    EXPECT_EQ(cl.pathStyle, c.pathStyle);
    EXPECT_EQ(cl.region, c.region);
  }
  Endpoint ep;
  ep.Host = "minio.local:9000";
  auto cl = s3::client(ep, {"bk", ""});
  EXPECT_EQ(s3::objectUrl(cl, "a b/c+d.txt", {{"prefix", "a/b c"}, {"list-type", "2"}}),
            "https://minio.local:9000/bk/a%20b/c%2Bd.txt?list-type=2&prefix=a%2Fb%20c");
  EXPECT_EQ(s3::objectUrl(cl, "", {}), "https://minio.local:9000/bk");
}

TEST(S3Client, BucketAndKeys) {
  struct Case {
    std::string path, bucket, prefix;
  };
  for (const auto& c : std::vector<Case>{{"backups-bucket/nightly", "backups-bucket", "nightly"},
                                         {"/backups-bucket/", "backups-bucket", ""},
                                         {"b/deep/er/", "b", "deep/er"}}) {
    auto b = s3::parseBucket(c.path);
    ASSERT_TRUE(b) << c.path;
    EXPECT_EQ(b->bucket, c.bucket);
    EXPECT_EQ(b->prefix, c.prefix);
  }
  for (const char* bad : {"/", "", "//"}) {
    auto b = s3::parseBucket(bad);
    ASSERT_FALSE(b) << bad;
    EXPECT_EQ(b.error().message(), "base path must contain a bucket name");
  }
  EXPECT_EQ(s3::fullPrefix("nightly", "a/b.txt"), "nightly/a/b.txt");
  EXPECT_EQ(s3::fullPrefix("nightly/", "/a/b.txt"), "nightly/a/b.txt");
  EXPECT_EQ(s3::fullPrefix("", "a/b.txt"), "a/b.txt");
}

}  // namespace
}  // namespace varnel::protocol
