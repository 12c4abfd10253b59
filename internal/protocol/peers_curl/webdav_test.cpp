/*
 * Runs the WebDAV handler against a live server over HTTPS and plain HTTP. The first path segment,
 * such as basic, digest or norange, selects the server location under test, and fresh() makes a
 * new collection below it for each caller. Those collections feed the shared contract suite, the
 * mirror suite and the WebDAVPeer tests, which write with put() and read back with drain(). Since
 * fresh() also starts the server and thereby sets SSL_CERT_FILE, it has to come before any step
 * that swaps that variable.
 */
#include "internal/protocol/webdav.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "internal/protocol/contract_test_suite.hpp"
#include "internal/protocol/peers_curl/curl_peer.hpp"
#include "internal/transfer/mirror_test_suite.hpp"

namespace varnel::protocol {
namespace {

peers::CurlPeer& server() {
  static peers::CurlPeer peer("webdav-server.sh");
  return peer;
}

// A new, empty collection below a location: HTTPS (443 stands for the peer's port) or plain
// HTTP on port 80.
Endpoint fresh(const std::string& location, bool tls) {
  static std::atomic<int> n{0};
  auto& s = server();
  Endpoint ep;
  ep.Protocol = "webdav";
  ep.Host = s.get("HOST");
  ep.Port = tls ? s.intValue("HTTPS_PORT") : 80;
  ep.User = s.get("USER");
  ep.Pass = s.get("PASS");
  // For example "/basic/run-1"; the counter is shared by all locations, so a number is not reused
  // within the process.
  ep.Path = "/" + location + "/run-" + std::to_string(++n);
  auto made = NewWebDAV()->MkdirAll(base::Context::background(), ep, "");
  EXPECT_TRUE(made) << made.error().message();
  return ep;
}

contract::ContractTarget target(std::string name, std::string location, bool tls) {
  contract::ContractTarget t;
  t.name = std::move(name);
  t.handler = [] { return NewWebDAV(); };
  // Captures by value, because the lambda outlives this call's parameters.
  t.fresh = [location, tls] { return fresh(location, tls); };
  t.writeAt = false;
  t.wrongPassword = peers::wrongPassword<Endpoint>;
  t.refused = peers::refusingPort<Endpoint>;
  return t;
}

using contract::HandlerContract;
using transfer::testing::MirrorFromPeer;

INSTANTIATE_TEST_SUITE_P(WebDAV, HandlerContract,
                         ::testing::Values(target("BasicHttps", "basic", true),
                                           target("DigestHttp", "digest", false)),
                         contract::ContractTarget::testName);

INSTANTIATE_TEST_SUITE_P(WebDAV, MirrorFromPeer,
                         ::testing::Values(target("BasicHttps", "basic", true)),
                         contract::ContractTarget::testName);

class WebDAVPeer : public ::testing::Test {
 protected:
  base::Status put(const Endpoint& ep, const std::string& path, const std::string& content) {
    base::StringReader src(content);
    // Size -1 leaves the length unstated, so these uploads cannot rely on a size given up front.
    return h_->WriteFile(ctx_, ep, path, src, -1);
  }
  // Takes the whole result, so a failed open passes straight through and shows up as "<error>" in
  // the caller's comparison.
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
  // Byte 100 is 'w' (100 % 26 = 22) and 900 bytes remain. A handler that passed on the full reply
  // would start with 'a', so it has to skip the first 100 bytes itself.
  EXPECT_EQ(drain(at->ReadFileAt(ctx_, ep, "f.txt", 100)).value_or("<error>"), content.substr(100));
}

TEST_F(WebDAVPeer, MkdirAllRebuildsMissingParentsAfterConflict) {
  auto ep = fresh("basic", true);
  ASSERT_TRUE(h_->MkdirAll(ctx_, ep, "x"));
  // Only x exists, so z cannot be made directly: WebDAV answers MKCOL with 409 while the parent is
  // missing. The handler has to make y first and then z.
  auto made = h_->MkdirAll(ctx_, ep, "x/y/z");
  ASSERT_TRUE(made) << made.error().message();
  auto entries = h_->ReadDir(ctx_, ep, "x/y");
  ASSERT_TRUE(entries);
  // Exactly one entry also shows that the collection does not list itself.
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Path, "z");
  EXPECT_TRUE((*entries)[0].IsDir);
}

TEST_F(WebDAVPeer, NamesArePercentEncodedPerSegment) {
  auto ep = fresh("digest", true);
  // Left unescaped in a URL, '?' would start a query and '#' a fragment, cutting the name short,
  // while the slash must stay a separator. The folder is not made beforehand, so the write has to
  // create it.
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
  // Deleting a missing path succeeds here, whereas the FTP handler reports the server's 550.
  EXPECT_TRUE(h_->DeleteFile(ctx_, ep, "never-there.txt"));
  auto listing = h_->ListFiles(ctx_, ep);
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->files.empty());
}

TEST_F(WebDAVPeer, WrongPasswordReadsAsAuthenticationFailure) {
  for (const char* location : {"basic", "digest"}) {
    auto ep = fresh(location, true);
    // Changed after fresh(), which needs the right password to make the collection.
    ep.Pass += "-wrong";
    auto st = h_->TestConnection(ctx_, ep);
    ASSERT_FALSE(st) << location;
    EXPECT_TRUE(st.error().message().starts_with("webdav: PROPFIND ")) << st.error().message();
    EXPECT_TRUE(peers::readsAsAuthFailure(st.error().message())) << st.error().message();
  }
}

TEST_F(WebDAVPeer, MissingBaseFailsTheConnectionTest) {
  auto ep = fresh("basic", true);
  // The parent exists but this child was never made, so the server answers 404.
  ep.Path += "/not-made";
  auto st = h_->TestConnection(ctx_, ep);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("404"), std::string::npos) << st.error().message();
  auto* sizer = dynamic_cast<FileSizer*>(h_.get());
  // Even below a missing base the size is 0 and not an error; -1 would mean that the call failed.
  EXPECT_EQ(sizer->FileSize(ctx_, ep, "x.txt").value_or(-1), 0);
}

TEST_F(WebDAVPeer, UntrustedCertificateFails) {
  auto ep = fresh("basic", true);
  // Kept as a copy, since setenv may invalidate getenv's pointer. The value is restored before the
  // ASSERT, so a failure cannot leak /dev/null into later tests.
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
  // A separate handler gets its own spool folder, while h_ reads the result back.
  ASSERT_TRUE(NewWebDAV({.tempDir = spoolDir.string()})->WriteFile(ctx_, ep, "s.txt", src, -1));
  EXPECT_EQ(drain(h_->ReadFile(ctx_, ep, "s.txt")).value_or("<error>"), "spooled");
  // The spool file must be gone once WriteFile returns.
  EXPECT_TRUE(std::filesystem::is_empty(spoolDir));

  base::StringReader again("x");
  // The handler must fail on a missing spool folder, not create it or fall back to another.
  auto st = NewWebDAV({.tempDir = (spoolDir / "missing").string()})
                ->WriteFile(ctx_, ep, "t.txt", again, -1);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("spool"), std::string::npos) << st.error().message();
}

TEST_F(WebDAVPeer, CancellationStopsCallsAndStreams) {
  auto ep = fresh("basic", true);
  // 8 << 20 is 8 MiB, stored up front so that the body is there to be streamed and cancelled.
  ASSERT_TRUE(put(ep, "big.bin", std::string(8 << 20, 'z')));

  peers::expectCancellationStops(*h_, ctx_, ep, "big.bin");
}

}  // namespace
}  // namespace varnel::protocol
