#include "internal/protocol/webdav.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <thread>

#include "internal/base/test_certificate.hpp"
#include "internal/http/server.hpp"
#include "internal/protocol/contract_test_suite.hpp"
#include "internal/protocol/peers/curl_peer.hpp"
#include "internal/protocol/peers/stand_in_http.hpp"
#include "internal/transfer/errors.hpp"
#include "internal/transfer/mirror_test_suite.hpp"
#include "internal/transfer/scanner.hpp"

namespace varnel::protocol {
namespace {

// Apache (HTTP/1.1) and lighttpd (offers HTTP/2 on HTTPS), each with its own test CA: both
// CAs go into one bundle.
struct DavServers {
  peers::CurlPeer apache{"webdav-server.sh"};
  peers::CurlPeer lighttpd{"webdav2-server.sh"};
  DavServers() {
    std::string bundle = lighttpd.dir() + "/ca-bundle.pem";
    std::ofstream out(bundle);
    out << peers::readText(apache.get("CA_FILE")) << peers::readText(lighttpd.get("CA_FILE"));
    out.close();
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  }
};

DavServers& servers() {
  static DavServers s;
  return s;
}

peers::CurlPeer& server() {
  return servers().apache;
}

// A new, empty collection below a location of server s on port.
Endpoint freshOn(const peers::CurlPeer& s, int port, const std::string& location) {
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
Endpoint fresh(const std::string& location, bool tls) {
  return freshOn(server(), tls ? server().intValue("HTTPS_PORT") : 80, location);
}

// On lighttpd, over HTTPS only.
Endpoint freshH2(const std::string& location) {
  auto& s = servers().lighttpd;
  return freshOn(s, s.intValue("HTTPS_PORT"), location);
}

contract::ContractTarget target(std::string name, std::function<Endpoint()> make) {
  contract::ContractTarget t;
  t.name = std::move(name);
  t.handler = [] { return NewWebDAV(); };
  t.fresh = std::move(make);
  t.writeAt = false;
  t.wrongPassword = peers::wrongPassword<Endpoint>;
  t.refused = peers::refusingPort<Endpoint>;
  return t;
}

using contract::HandlerContract;
using transfer::testing::MirrorFromPeer;

INSTANTIATE_TEST_SUITE_P(
    WebDAV, HandlerContract,
    ::testing::Values(target("BasicHttps", [] { return fresh("basic", true); }),
                      target("DigestHttp", [] { return fresh("digest", false); }),
                      target("LighttpdBasic", [] { return freshH2("basic"); }),
                      target("LighttpdDigest", [] { return freshH2("digest"); })),
    contract::ContractTarget::testName);

INSTANTIATE_TEST_SUITE_P(WebDAV, MirrorFromPeer,
                         ::testing::Values(target("BasicHttps",
                                                  [] { return fresh("basic", true); })),
                         contract::ContractTarget::testName);

class WebDAVPeer : public ::testing::Test {
 protected:
  base::Status put(const Endpoint& ep, const std::string& path, const std::string& content) {
    base::StringReader src(content);
    return h_->WriteFile(ctx_, ep, path, src, -1);
  }
  base::Result<std::string> drain(base::Result<ReaderPtr> r) {
    if (!r) return std::unexpected(r.error());
    auto text = base::readAll(**r);
    VN_TRY((*r)->close());
    return text;
  }

  base::Context ctx_ = base::Context::background();
  std::shared_ptr<Handler> h_ = NewWebDAV();
};

TEST_F(WebDAVPeer, RangeIgnoredByTheServerStillStartsAtTheOffset) {
  auto ep = fresh("norange", true);
  std::string content;
  for (int i = 0; i < 1000; ++i)
    content += static_cast<char>('a' + i % 26);
  ASSERT_TRUE(put(ep, "f.txt", content));
  auto* at = dynamic_cast<ResumableReader*>(h_.get());
  EXPECT_EQ(drain(at->ReadFileAt(ctx_, ep, "f.txt", 100)).value_or("<error>"), content.substr(100));
}

TEST_F(WebDAVPeer, MkdirAllRebuildsMissingParentsAfterConflict) {
  auto ep = fresh("basic", true);
  ASSERT_TRUE(h_->MkdirAll(ctx_, ep, "x"));
  auto made = h_->MkdirAll(ctx_, ep, "x/y/z");
  ASSERT_TRUE(made) << made.error().message();
  auto entries = h_->ReadDir(ctx_, ep, "x/y");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Path, "z");
  EXPECT_TRUE((*entries)[0].IsDir);
}

TEST_F(WebDAVPeer, NamesArePercentEncodedPerSegment) {
  auto ep = fresh("digest", true);
  const std::string name = "dir with space/a b#?%&+.txt";
  ASSERT_TRUE(put(ep, name, "odd"));
  auto listing = h_->ListFiles(ctx_, ep);
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->files.size(), 1u);
  EXPECT_EQ(listing->files[0].Path, name);
  EXPECT_EQ(drain(h_->ReadFile(ctx_, ep, name)).value_or("<error>"), "odd");
}

TEST_F(WebDAVPeer, DeleteRemovesCollectionsAndToleratesMissingPaths) {
  auto ep = fresh("basic", false);
  ASSERT_TRUE(put(ep, "d/e/f.txt", "x"));
  EXPECT_TRUE(h_->DeleteFile(ctx_, ep, "d"));
  EXPECT_TRUE(h_->DeleteFile(ctx_, ep, "never-there.txt"));
  auto listing = h_->ListFiles(ctx_, ep);
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->files.empty());
}

TEST_F(WebDAVPeer, WrongPasswordReadsAsAuthenticationFailure) {
  for (const char* location : {"basic", "digest"}) {
    auto ep = fresh(location, true);
    ep.Pass += "-wrong";
    auto st = h_->TestConnection(ctx_, ep);
    ASSERT_FALSE(st) << location;
    EXPECT_TRUE(st.error().message().starts_with("webdav: PROPFIND ")) << st.error().message();
    EXPECT_TRUE(peers::readsAsAuthFailure(st.error().message())) << st.error().message();
  }
}

TEST_F(WebDAVPeer, MissingBaseFailsTheConnectionTest) {
  auto ep = fresh("basic", true);
  ep.Path += "/not-made";
  auto st = h_->TestConnection(ctx_, ep);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("404"), std::string::npos) << st.error().message();
  auto* sizer = dynamic_cast<FileSizer*>(h_.get());
  EXPECT_EQ(sizer->FileSize(ctx_, ep, "x.txt").value_or(-1), 0);
}

TEST_F(WebDAVPeer, UntrustedCertificateFails) {
  auto ep = fresh("basic", true);
  std::string ca = std::getenv("SSL_CERT_FILE");
  ::setenv("SSL_CERT_FILE", "/dev/null", 1);
  auto st = h_->TestConnection(ctx_, ep);
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  ASSERT_FALSE(st);
  EXPECT_NE(base::toLower(st.error().message()).find("certificate"), std::string::npos)
      << st.error().message();
}

TEST_F(WebDAVPeer, UploadsSpoolToTheTempFolder) {
  auto ep = fresh("basic", true);
  auto spoolDir = std::filesystem::path(server().dir()) / "spool";
  std::filesystem::create_directories(spoolDir);
  base::StringReader src("spooled");
  ASSERT_TRUE(NewWebDAV({.tempDir = spoolDir.string()})->WriteFile(ctx_, ep, "s.txt", src, -1));
  EXPECT_EQ(drain(h_->ReadFile(ctx_, ep, "s.txt")).value_or("<error>"), "spooled");
  EXPECT_TRUE(std::filesystem::is_empty(spoolDir));

  base::StringReader again("x");
  auto st = NewWebDAV({.tempDir = (spoolDir / "missing").string()})
                ->WriteFile(ctx_, ep, "t.txt", again, -1);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("spool"), std::string::npos) << st.error().message();
}

// Four workers uploading a tree together all make the same folders at once: a MKCOL that
// loses that race must not fail its file.
TEST_F(WebDAVPeer, ParallelWorkersSharingFoldersNeverFailAFile) {
  constexpr int kWorkers = 4;
  constexpr int kRounds = 6;
  std::vector<std::string> tree;
  for (const char* folder : {"t/a", "t/b", "t/c"})
    for (int k = 0; k < kWorkers; ++k)
      tree.push_back(fmt::format("{}/f{}.txt", folder, k));
  struct Place {
    std::string name;
    std::function<Endpoint()> fresh;
  };
  std::vector<Place> places{{"apache basic", [] { return fresh("basic", true); }},
                            {"apache digest", [] { return fresh("digest", false); }},
                            {"lighttpd basic", [] { return freshH2("basic"); }},
                            {"lighttpd digest", [] { return freshH2("digest"); }}};
  for (const auto& place : places) {
    for (int round = 0; round < kRounds; ++round) {
      Endpoint ep = place.fresh();
      std::latch go(kWorkers);
      std::mutex mu;
      std::vector<std::string> failures;
      {
        std::vector<std::jthread> workers;
        for (int w = 0; w < kWorkers; ++w)
          workers.emplace_back([&, w] {
            go.arrive_and_wait();
            for (std::size_t i = static_cast<std::size_t>(w); i < tree.size(); i += kWorkers) {
              auto st = h_->MkdirAll(ctx_, ep, base::dirName(tree[i]));
              if (st) st = put(ep, tree[i], tree[i]);
              if (!st) {
                std::lock_guard lock(mu);
                failures.push_back(st.error().message());
              }
            }
          });
      }
      EXPECT_THAT(failures, ::testing::IsEmpty()) << place.name << " round " << round;
      auto listing = h_->ListFiles(ctx_, ep);
      ASSERT_TRUE(listing) << listing.error().message();
      EXPECT_EQ(listing->files.size(), tree.size()) << place.name << " round " << round;
    }
  }
}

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

// A PROPFIND answer larger than the cap (here one without end) fails the call with "answer too
// large" at the cap: the client stops reading there instead of keeping it all.
TEST(WebDAVAnswers, APropfindAnswerLargerThanTheCapFailsAtTheCap) {
  constexpr std::size_t kCap = 1 << 20, kOffered = 64 << 20;
  std::string members;
  while (members.size() < (16 << 10))
    members += "<d:response><d:href>/dav/f" + std::to_string(members.size()) +
               "</d:href><d:propstat><d:prop><d:getcontentlength>1</d:getcontentlength>"
               "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
  peers::StandInHttp server(
      [&](const std::string&, int) {
        return peers::StandInHttp::Answer{
            "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml; charset=utf-8\r\n",
            "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/dav/"
            "</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype>"
            "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>",
            members, kOffered};
      },
      true);
  peers::ScopedEnv trust("SSL_CERT_FILE", server.caFile());
  Endpoint ep;
  ep.Protocol = "webdav";
  ep.Host = "127.0.0.1";
  ep.Port = server.port();
  ep.Path = "/dav";
  WebDAVOptions options;
  options.limits.maxAnswer = kCap;
  auto st = NewWebDAV(options)->TestConnection(base::Context::background(), ep);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("answer too large"), std::string::npos)
      << st.error().message();
  EXPECT_LT(server.repeatedBytesSent(), kCap + (8 << 20));
}

TEST_F(WebDAVPeer, CancellationStopsCallsAndStreams) {
  auto ep = fresh("basic", true);
  ASSERT_TRUE(put(ep, "big.bin", std::string(8 << 20, 'z')));

  peers::expectCancellationStops(*h_, ctx_, ep, "big.bin");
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
    base::testing::writeTestCertificate(cert_, (dir / "key.pem").string());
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
    auto scan = peers::scanSource(*NewWebDAV(), dav.endpoint());
    ASSERT_FALSE(scan);
    EXPECT_EQ(scan.error().message(), c.message);
    EXPECT_EQ(dav.propfinds(), c.propfinds);
  }
}

}  // namespace
}  // namespace varnel::protocol
