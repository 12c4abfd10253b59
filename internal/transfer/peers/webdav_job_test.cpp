// WebDAV through the engine: the classification of the handler's failures, the mirror suite
// and the scan against the servers of tests/peers (on 127.0.0.1), and the scan of a stand-in
// whose tree has no end.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/http/server.hpp"
#include "internal/protocol/local.hpp"
#include "internal/protocol/peers/webdav_peer.hpp"
#include "internal/protocol/webdav.hpp"
#include "internal/testing/stand_in_http.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/testing/test_certificate.hpp"
#include "internal/transfer/engine/mirror_test_suite.hpp"
#include "internal/transfer/engine/peer_job_testing.hpp"
#include "internal/transfer/errors.hpp"
#include "internal/transfer/errors_test_suite.hpp"
#include "internal/transfer/scanner.hpp"

namespace varnel::transfer {
namespace {

using namespace protocol;
using namespace protocol::testing::webdavpeer;
using testing::HandlerErrorContract;
using testing::MirrorFromPeer;

INSTANTIATE_TEST_SUITE_P(WebDAV, HandlerErrorContract, ::testing::ValuesIn(contractTargets()),
                         protocol::testing::ContractTarget::testName);

INSTANTIATE_TEST_SUITE_P(WebDAV, MirrorFromPeer,
                         ::testing::Values(target("BasicHttps",
                                                  [] { return fresh("basic", true); })),
                         protocol::testing::ContractTarget::testName);

// A missing path is classified by the answer's status code, also over HTTP/2 where a status
// line carries no reason text.
TEST_F(WebDAVPeer, MissingPathsClassifyAsNotFound) {
  for (auto make : {std::function<Endpoint()>([] { return fresh("basic", true); }),
                    std::function<Endpoint()>([] { return freshH2("basic"); }),
                    std::function<Endpoint()>([] { return freshH2("digest"); })}) {
    Endpoint ep = make();
    auto read = h_->ReadFile(ctx_, ep, "never-made.txt");
    ASSERT_FALSE(read);
    EXPECT_EQ(transfer::ClassifyError(read.error()).Title, "Path Not Found")
        << read.error().message();
    Endpoint gone = ep;
    gone.Path += "/not-made";
    auto test = h_->TestConnection(ctx_, gone);
    ASSERT_FALSE(test);
    EXPECT_EQ(transfer::PreflightCode("src", test.error()), "SRC_PATH_NOT_FOUND")
        << test.error().message();
    EXPECT_EQ(transfer::PreflightCode("dst", test.error()), "DST_PATH_NOT_FOUND");
  }
}

// A name that must never become a local path ("C:" would be a drive) or hold a line break (an
// FTP destination would read a command in it) is listed for the scan, which gives it the
// "unsafe path" skip row; below the top "C:" is an ordinary name.
TEST_F(WebDAVPeer, UnsafeNamesBecomeSkipRows) {
  Endpoint ep = fresh("basic", true);
  ASSERT_TRUE(put(ep, "ok.txt", "ok"));
  ASSERT_TRUE(put(ep, "sub/C:fine.txt", "fine"));
  ASSERT_TRUE(put(ep, "C:evil.txt", "evil"));
  ASSERT_TRUE(put(ep, "line\nbreak.txt", "n"));
  ASSERT_TRUE(put(ep, "w\r\nDELE victim.txt/in.txt", "d"));
  auto dstDir = std::filesystem::path(server().dir()) / ("scan-dst-" + base::baseName(ep.Path));
  std::filesystem::create_directories(dstDir);
  Endpoint dst;
  dst.Protocol = "local";
  dst.Path = dstDir.string();
  auto local = NewLocal();
  auto scan = transfer::scanSource(ctx_, *h_, *local, "copy", std::nullopt, ep, dst);
  ASSERT_TRUE(scan) << scan.error().message();
  std::vector<std::string> copied;
  for (const auto& f : scan->Manifest)
    copied.push_back(f.RelPath);
  EXPECT_THAT(copied, ::testing::UnorderedElementsAre("ok.txt", "sub/C:fine.txt"));
  std::map<std::string, std::string> skipped;
  for (const auto& f : scan->Skipped)
    skipped[f.RelPath] = f.Reason;
  const std::string unsafe(transfer::kUnsafePathReason);
  EXPECT_EQ(skipped, (std::map<std::string, std::string>{{"C:evil.txt", unsafe},
                                                         {"line\nbreak.txt", unsafe},
                                                         {"w\r\nDELE victim.txt/in.txt", unsafe}}));
}

// A local source that grew after it was listed is uploaded no further than its listed size, as
// onto every other destination: the file fails at the first byte past it, and nothing reaches
// the server under its name.
TEST_F(WebDAVPeer, AnUploadNeverSendsMoreThanTheListedSize) {
  Endpoint dst = fresh("basic", true);
  varnel::testing::TempDir src;
  std::ofstream(src.path() / "grown.bin", std::ios::binary) << std::string(5000, 'l');
  std::ofstream(src.path() / "same.bin", std::ios::binary) << "unchanged";
  auto growing = std::make_shared<transfer::testing::HookedHandler>(
      "webdav", NewWebDAV(), [&](const std::string& path) {
        if (path == "grown.bin")
          std::ofstream(src.path() / path, std::ios::binary | std::ios::app)
              << std::string(3000, 'g');
      });
  transfer::testing::PeerJob job({NewLocal(), growing});
  Endpoint local;
  local.Protocol = "local";
  local.Path = src.path().string();
  auto id = job.run(job.pair(local, dst, "copy"));
  EXPECT_EQ(job.job(id).errorCode, "PARTIAL_FAILURE");
  auto rows = job.files(id);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].srcPath, "grown.bin");
  EXPECT_EQ(rows[0].state, "FAILED");
  EXPECT_EQ(rows[0].errorMessage, "size mismatch: more than 5000 bytes");
  EXPECT_EQ(rows[0].resumeOffset, 0);
  EXPECT_EQ(rows[1].state, "DONE");
  auto there = dynamic_cast<FileStater&>(*h_).StatFile(ctx_, dst, "grown.bin");
  ASSERT_TRUE(there) << there.error().message();
  EXPECT_FALSE(there->has_value())
      << "the grown file reached the server, " << (*there)->Size << " bytes";
}

// A stand-in WebDAV server over HTTPS on loopback whose every collection holds a collection "a":
// nested, each answer names the collection asked for ("/dav/a/a/"); repeating, every answer is
// the base's own. Its certificate is the CA bundle while it runs.
class EndlessDav {
 public:
  explicit EndlessDav(bool nested) : nested_(nested) {
    auto dir =
        std::filesystem::temp_directory_path() / ("varnel-dav-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    cert_ = (dir / "cert.pem").string();
    varnel::testing::writeTestCertificate(cert_, (dir / "key.pem").string());
    const char* ca = std::getenv("SSL_CERT_FILE");
    if (ca != nullptr) savedCa_ = ca;
    ::setenv("SSL_CERT_FILE", cert_.c_str(), 1);
    http::ServerOptions options;
    options.tls = true;
    options.certFile = cert_;
    options.keyFile = (dir / "key.pem").string();
    server_ = std::make_unique<http::Server>(
        options, [this](http::Request& r, http::Response& w) { answer(r, w); });
    auto st = server_->listen();
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    thread_ = std::thread([this] { (void)server_->serve(); });
  }
  EndlessDav(const EndlessDav&) = delete;
  EndlessDav& operator=(const EndlessDav&) = delete;
  ~EndlessDav() {
    auto [ctx, cancel] = base::withTimeout(base::Context::background(), std::chrono::seconds(5));
    (void)server_->shutdown(ctx);
    thread_.join();
    if (savedCa_.empty())
      ::unsetenv("SSL_CERT_FILE");
    else
      ::setenv("SSL_CERT_FILE", savedCa_.c_str(), 1);
    std::filesystem::remove_all(std::filesystem::path(cert_).parent_path());
  }
  Endpoint endpoint() const {
    Endpoint ep;
    ep.Protocol = "webdav";
    ep.Host = "127.0.0.1";
    ep.Port = server_->port();
    ep.Path = "/dav";
    return ep;
  }
  int propfinds() const { return propfinds_; }

 private:
  static std::string collection(const std::string& href) {
    return "<D:response><D:href>" + href +
           "</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>"
           "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
  }
  void answer(http::Request& r, http::Response& w) {
    if (r.method != "PROPFIND") {
      w.status = 405;
      return;
    }
    ++propfinds_;
    std::string self = nested_ ? r.path : "/dav/";
    if (!self.ends_with('/')) self += '/';
    w.status = 207;
    w.headers.set("Content-Type", "application/xml; charset=utf-8");
    w.write("<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">" + collection(self) +
            collection(self + "a/") + "</D:multistatus>");
  }

  bool nested_;
  std::string cert_, savedCa_;
  std::atomic<int> propfinds_{0};
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

TEST(WebDAVStandIn, TreesWithoutEndFailTheScanWithAShortText) {
  std::string deepest = "a";
  for (std::size_t i = 1; i <= WalkBounds::kMaxDepth; ++i)
    deepest += "/a";
  struct Case {
    bool nested;
    std::string message;
    int propfinds;
  };
  for (const auto& c : {Case{true, "folder tree deeper than 256 levels: " + deepest, 257},
                        Case{false, "folder listed twice: a", 2}}) {
    SCOPED_TRACE(c.message.substr(0, 30));
    EndlessDav dav(c.nested);
    auto scan = testing::scanForCopy(*NewWebDAV(), dav.endpoint());
    ASSERT_FALSE(scan);
    EXPECT_EQ(scan.error().message(), c.message);
    EXPECT_EQ(dav.propfinds(), c.propfinds);
  }
}

// Two files of the largest 64-bit size: the job's total holds at the largest figure instead of
// wrapping (to a few bytes, or an abort of the sanitized build), and the files, whose bodies
// end early, fail on their own.
TEST(WebDAVStandIn, SizesThatSumPastSixtyFourBitsHoldTheTotalAtTheLargest) {
  const std::string largest = "9223372036854775807";
  auto file = [&](const std::string& name) {
    return "<D:response><D:href>/dav/" + name +
           "</D:href><D:propstat><D:prop>"
           "<D:getcontentlength>" +
           largest +
           "</D:getcontentlength></D:prop>"
           "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
  };
  const std::string listing =
      "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/dav/"
      "</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop>"
      "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>" +
      file("a.bin") + file("b.bin") + "</D:multistatus>";
  varnel::testing::StandInHttp server(
      [&](const std::string& line, int) {
        if (line.starts_with("PROPFIND"))
          return varnel::testing::StandInHttp::Answer{"HTTP/1.1 207 Multi-Status\r\n", listing, "",
                                                      0};
        return varnel::testing::StandInHttp::Answer{"HTTP/1.1 200 OK\r\nContent-Length: 500\r\n",
                                                    std::string(500, 'x'), "", 0};
      },
      true);
  varnel::testing::ScopedEnv trust("SSL_CERT_FILE", server.caFile());
  testing::MirrorJob job(NewWebDAV());
  Endpoint src = standIn(server.port());
  Endpoint local;
  local.Protocol = "local";
  local.Path = (job.dir() / "copy").string();
  std::filesystem::create_directories(local.Path);
  auto id = job.runPair(job.makePair(src, local, "copy"));
  auto row = testing::readJob(*job.db(), id);
  EXPECT_EQ(row.totalBytes, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(row.totalFiles, 2);
  EXPECT_EQ(row.state, "FAILED") << row.errorCode << " " << row.errorMessage;
  EXPECT_EQ(row.failedFiles, 2);
  EXPECT_LE(row.doneBytes, row.totalBytes);
}

}  // namespace
}  // namespace varnel::transfer
