/*
 * Runs the FTP handler against a live server that starts with the first call to server(). Each
 * endpoint is built through that call, so the peer's CA is in place before a handler connects.
 * fresh() puts a new base folder on top of endpoint(), which keeps the tests apart, and onDisk()
 * maps that base to the local disk so a test can plant files without going through the handler.
 * The contract suite runs once per TLS mode, and the FTPPeer tests add path, error text,
 * certificate and cancellation checks.
 */
#include "internal/protocol/ftp.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>

#include "internal/protocol/contract_test_suite.hpp"
#include "internal/protocol/peers_curl/curl_peer.hpp"

namespace varnel::protocol {
namespace {

peers::CurlPeer& server() {
  static peers::CurlPeer peer("ftp-server.sh");
  return peer;
}

// "plain" and "explicit" talk to the instance that offers AUTH TLS, "implicit" to the other.
Endpoint endpoint(const std::string& mode) {
  auto& s = server();
  Endpoint ep;
  ep.Protocol = "ftp";
  ep.Host = s.get("HOST");
  ep.Port = s.intValue(mode == "implicit" ? "IMPLICIT_PORT" : "EXPLICIT_PORT");
  ep.User = s.get("USER");
  ep.Pass = s.get("PASS");
  // The mode travels in Domain. The implicit one carries blanks and a capital, so those runs pass
  // only if the handler accepts that spelling.
  ep.Domain = mode == "implicit" ? " Implicit " : mode;
  return ep;
}

// A new, empty folder on the server as the base.
Endpoint fresh(const std::string& mode) {
  // One counter serves all modes, so /run-1 and /run-2 may belong to different modes but never
  // share a name within a process.
  static std::atomic<int> n{0};
  Endpoint ep = endpoint(mode);
  ep.Path = "/run-" + std::to_string(++n);
  // The empty path makes the base itself. A failure is only recorded here, and the endpoint is
  // still returned.
  auto made = NewFTP()->MkdirAll(base::Context::background(), ep, "");
  EXPECT_TRUE(made) << made.error().message();
  return ep;
}

// The folder on disk that the server shows as the base.
std::filesystem::path onDisk(const Endpoint& ep) {
  // The leading slash must go, because joining an absolute path would drop ROOT: "/srv" / "/run-3"
  // gives "/run-3".
  return std::filesystem::path(server().get("ROOT")) / ep.Path.substr(1);
}

contract::ContractTarget target(std::string mode) {
  contract::ContractTarget t;
  t.name = mode == "plain" ? "Plain" : mode == "explicit" ? "ExplicitTls" : "ImplicitTls";
  t.handler = [] { return NewFTP(); };
  // Deferred in a lambda, so registering the suite does not start the server.
  t.fresh = [mode] { return fresh(mode); };
  t.writeCreatesParents = false;
  return t;
}

using contract::HandlerContract;

INSTANTIATE_TEST_SUITE_P(FTP, HandlerContract,
                         ::testing::Values(target("plain"), target("explicit"), target("implicit")),
                         contract::ContractTarget::testName);

class FTPPeer : public ::testing::Test {
 protected:
  base::Result<std::string> read(const Endpoint& ep, const std::string& path) {
    auto r = h_->ReadFile(ctx_, ep, path);
    if (!r) return std::unexpected(r.error());
    auto text = base::readAll(**r);
    VN_TRY((*r)->close());
    return text;
  }

  base::Context ctx_ = base::Context::background();
  std::shared_ptr<Handler> h_ = NewFTP();
};

TEST_F(FTPPeer, PathsResolveBelowTheBaseAndLinksAreFiles) {
  auto ep = fresh("explicit");
  auto dir = onDisk(ep);
  std::filesystem::create_directories(dir / "a");
  { std::ofstream(dir / "a" / "b.txt") << "bee"; }
  // The link text is relative to the link's own folder, so it resolves inside the base.
  std::filesystem::create_symlink("a/b.txt", dir / "link.txt");

  auto listing = h_->ListFiles(ctx_, ep);
  ASSERT_TRUE(listing) << listing.error().message();
  std::map<std::string, std::int64_t> files;
  for (const auto& f : listing->files)
    files[f.Path] = f.Size;
  // Presence is checked before the size, since files[...] would insert a missing name with size 0.
  EXPECT_EQ(files.count("a/b.txt"), 1u);
  EXPECT_EQ(files.count("link.txt"), 1u);
  EXPECT_EQ(files["a/b.txt"], 3);
  EXPECT_EQ(read(ep, "a/b.txt").value_or("<error>"), "bee");

  auto entries = h_->ReadDir(ctx_, ep, "a");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  // ReadDir names are relative to the folder read, "b.txt" and not "a/b.txt", unlike those of
  // ListFiles.
  EXPECT_EQ((*entries)[0].Path, "b.txt");
  EXPECT_FALSE((*entries)[0].IsDir);
}

TEST_F(FTPPeer, NamesWithBlanksAndSignsRoundTrip) {
  auto ep = fresh("plain");
  // The parent is made first, in line with writeCreatesParents being false in target().
  ASSERT_TRUE(h_->MkdirAll(ctx_, ep, "dir with space"));
  base::StringReader src("odd");
  const std::string name = "dir with space/a b#%+.txt";
  ASSERT_TRUE(h_->WriteFile(ctx_, ep, name, src, 3));
  auto listing = h_->ListFiles(ctx_, ep);
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->files.size(), 1u);
  EXPECT_EQ(listing->files[0].Path, name);
  EXPECT_EQ(read(ep, name).value_or("<error>"), "odd");
}

TEST_F(FTPPeer, WrongPasswordIsALoginFailure) {
  auto ep = fresh("explicit");
  // Changed only after fresh(), which has to log in to make the folder.
  ep.Pass += "-wrong";
  auto st = h_->TestConnection(ctx_, ep);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("ftp login: 530")) << st.error().message();
  EXPECT_TRUE(peers::readsAsAuthFailure(st.error().message())) << st.error().message();
}

TEST_F(FTPPeer, ServerRefusalsKeepTheReplyText) {
  auto ep = fresh("implicit");
  auto r = h_->ReadFile(ctx_, ep, "missing.txt");
  ASSERT_FALSE(r);
  // rfind(..., 0) == 0 is a prefix test: with base /run-7 the text must begin "ftp retr
  // /run-7/missing.txt: 550".
  EXPECT_EQ(r.error().message().rfind("ftp retr " + ep.Path + "/missing.txt: 550", 0), 0u)
      << r.error().message();
  auto del = h_->DeleteFile(ctx_, ep, "missing.txt");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message().rfind("ftp delete " + ep.Path + "/missing.txt: 550", 0), 0u)
      << del.error().message();
  auto* sizer = dynamic_cast<FileSizer*>(h_.get());
  // A missing file counts as size 0, while -1 would mean that the call failed.
  EXPECT_EQ(sizer->FileSize(ctx_, ep, "missing.txt").value_or(-1), 0);
}

TEST_F(FTPPeer, DialFailuresNameTheAddress) {
  Endpoint ep = endpoint("plain");
  ep.Port = peers::freePort();
  auto st = h_->TestConnection(ctx_, ep);
  ASSERT_FALSE(st);
  std::string want = "ftp dial 127.0.0.1:" + std::to_string(ep.Port) + ": ";
  EXPECT_EQ(st.error().message().rfind(want, 0), 0u) << st.error().message();
  EXPECT_NE(st.error().message().find("connection refused"), std::string::npos)
      << st.error().message();
  auto* sizer = dynamic_cast<FileSizer*>(h_.get());
  // Unlike a missing file, an unreachable server must give an error and not size 0.
  EXPECT_FALSE(sizer->FileSize(ctx_, ep, "x").has_value());
}

TEST_F(FTPPeer, TlsModesCheckTheCertificate) {
  for (const char* mode : {"explicit", "implicit"}) {
    auto ep = fresh(mode);
    // Copied into a string because the setenv below may invalidate the pointer from getenv.
    // fresh() comes earlier as it needs the real CA.
    std::string ca = std::getenv("SSL_CERT_FILE");
    ::setenv("SSL_CERT_FILE", "/dev/null", 1);
    // With /dev/null there is no CA to verify against. The old value is put back before the
    // ASSERT, which would otherwise leave the test early and spoil later ones.
    auto st = h_->TestConnection(ctx_, ep);
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
    ASSERT_FALSE(st) << mode;
    EXPECT_NE(base::toLower(st.error().message()).find("certificate"), std::string::npos)
        << st.error().message();
  }
}

TEST_F(FTPPeer, CancellationStopsCallsAndStreams) {
  auto ep = fresh("explicit");
  { std::ofstream(onDisk(ep) / "big.bin") << std::string(8 << 20, 'z'); }

  peers::expectCancellationStops(*h_, ctx_, ep, "big.bin");
}

}  // namespace
}  // namespace varnel::protocol
