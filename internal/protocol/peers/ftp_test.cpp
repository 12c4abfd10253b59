#include "internal/protocol/ftp.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "internal/protocol/contract_test_suite.hpp"
#include "internal/protocol/peers/curl_peer.hpp"
#include "internal/protocol/peers/stand_in_http.hpp"
#include "internal/transfer/errors.hpp"
#include "internal/transfer/mirror_test_suite.hpp"
#include "internal/transfer/overlap.hpp"

namespace varnel::protocol {
namespace {

peers::CurlPeer& server() {
  static peers::CurlPeer peer("ftp-server.sh");
  return peer;
}

// The second server: pure-ftpd, which offers MLSD (plain FTP only).
peers::PeerServer& pure() {
  static peers::PeerServer* peer = [] {
    auto* p = new peers::PeerServer("pure-ftpd-server.sh");
    if (!p->start()) {
      std::fprintf(stderr, "%s\n", p->error().c_str());
      std::abort();
    }
    std::atexit([] { pure().destroy(); });
    return p;
  }();
  return *peer;
}

// "plain" and "explicit" talk to the vsftpd instance that offers AUTH TLS, "implicit" to the
// other, "mlsd" to pure-ftpd.
Endpoint endpoint(const std::string& mode) {
  Endpoint ep;
  ep.Protocol = "ftp";
  if (mode == "mlsd") {
    ep.Host = pure().get("HOST");
    ep.Port = std::stoi(pure().get("PORT"));
    ep.User = pure().get("USER");
    ep.Pass = pure().get("PASS");
    return ep;
  }
  auto& s = server();
  ep.Host = s.get("HOST");
  ep.Port = s.intValue(mode == "implicit" ? "IMPLICIT_PORT" : "EXPLICIT_PORT");
  ep.User = s.get("USER");
  ep.Pass = s.get("PASS");
  ep.Domain = mode == "implicit" ? " Implicit " : mode;
  return ep;
}

// A new, empty folder on the server as the base.
Endpoint fresh(const std::string& mode) {
  static std::atomic<int> n{0};
  Endpoint ep = endpoint(mode);
  ep.Path = "/run-" + std::to_string(++n);
  auto made = NewFTP()->MkdirAll(base::Context::background(), ep, "");
  EXPECT_TRUE(made) << made.error().message();
  return ep;
}

bool onPure(const Endpoint& ep) {
  return ep.User == pure().get("USER");
}

// The folder on disk that the server shows as the base.
std::filesystem::path onDisk(const Endpoint& ep) {
  std::string root = onPure(ep) ? pure().get("ROOT") : server().get("ROOT");
  return std::filesystem::path(root) / ep.Path.substr(1);
}

// Gives what a test made on disk to the server's user, as if uploaded.
void ownByServer(const Endpoint& ep) {
  std::string cmd = "chown -R " + ep.User + " '" + onDisk(ep).string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

contract::ContractTarget target(std::string mode) {
  contract::ContractTarget t;
  t.name = mode == "plain"      ? "Plain"
           : mode == "explicit" ? "ExplicitTls"
           : mode == "implicit" ? "ImplicitTls"
                                : "PureFtpdMlsd";
  t.handler = [] { return NewFTP(); };
  t.fresh = [mode] { return fresh(mode); };
  t.writeCreatesParents = false;
  t.writeAtKeepsTail = mode != "mlsd";
  t.wrongPassword = peers::wrongPassword<Endpoint>;
  t.refused = peers::refusingPort<Endpoint>;
  return t;
}

using contract::HandlerContract;
using transfer::testing::MirrorFromPeer;

INSTANTIATE_TEST_SUITE_P(FTP, HandlerContract,
                         ::testing::Values(target("plain"), target("explicit"), target("implicit"),
                                           target("mlsd")),
                         contract::ContractTarget::testName);
INSTANTIATE_TEST_SUITE_P(FTP, MirrorFromPeer, ::testing::Values(target("plain"), target("mlsd")),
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

TEST_F(FTPPeer, PathsResolveBelowTheBase) {
  auto ep = fresh("explicit");
  auto dir = onDisk(ep);
  std::filesystem::create_directories(dir / "a");
  { std::ofstream(dir / "a" / "b.txt") << "bee"; }

  auto listing = h_->ListFiles(ctx_, ep);
  ASSERT_TRUE(listing) << listing.error().message();
  ASSERT_EQ(listing->files.size(), 1u);
  EXPECT_EQ(listing->files[0].Path, "a/b.txt");
  EXPECT_EQ(listing->files[0].Size, 3);
  EXPECT_EQ(read(ep, "a/b.txt").value_or("<error>"), "bee");

  auto entries = h_->ReadDir(ctx_, ep, "a");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Path, "b.txt");
  EXPECT_FALSE((*entries)[0].IsDir);
}

TEST_F(FTPPeer, NamesWithBlanksAndSignsRoundTrip) {
  auto ep = fresh("plain");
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
  EXPECT_EQ(r.error().message().rfind("ftp retr " + ep.Path + "/missing.txt: 550", 0), 0u)
      << r.error().message();
  auto del = h_->DeleteFile(ctx_, ep, "missing.txt");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message().rfind("ftp delete " + ep.Path + "/missing.txt: 550", 0), 0u)
      << del.error().message();
  auto* sizer = dynamic_cast<FileSizer*>(h_.get());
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
  EXPECT_FALSE(sizer->FileSize(ctx_, ep, "x").has_value());
}

TEST_F(FTPPeer, TlsModesCheckTheCertificate) {
  for (const char* mode : {"explicit", "implicit"}) {
    auto ep = fresh(mode);
    std::string ca = std::getenv("SSL_CERT_FILE");
    ::setenv("SSL_CERT_FILE", "/dev/null", 1);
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

// The commands vsftpd's plain and explicit-TLS instance logged from byte `from` of its log on.
std::vector<std::string> loggedCommands(std::size_t from = 0) {
  std::string log = peers::readText(server().get("EXPLICIT_LOG"));
  std::vector<std::string> out;
  const std::string mark = "FTP command: Client \"127.0.0.1\", \"";
  for (std::size_t at = log.find(mark, from); at != std::string::npos;
       at = log.find(mark, at + 1)) {
    std::size_t start = at + mark.size();
    out.push_back(log.substr(start, log.find("\"\n", start) - start));
  }
  return out;
}

template <typename T>
base::Status outcome(const base::Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

std::size_t logSize() {
  return peers::readText(server().get("EXPLICIT_LOG")).size();
}

// A line break in a name or a base path would end the command it is an argument of and start
// another ("MKD w" then "DELE ..."): a local source folder so named is skipped as an unsafe
// path, the handler refuses such paths before it dials, and the server sees nothing beyond
// what the copy needs.
TEST_F(FTPPeer, LineBreaksInNamesAndBasePathsNeverBecomeCommands) {
  Endpoint dst = fresh("plain");
  const std::string victim = "/victim-" + dst.Path.substr(1) + ".txt";
  const auto victimOnDisk = std::filesystem::path(server().get("ROOT")) / victim.substr(1);
  { std::ofstream(victimOnDisk) << "keep me"; }
  ownByServer(dst);
  ASSERT_EQ(std::system(("chown " + dst.User + " '" + victimOnDisk.string() + "'").c_str()), 0);
  const std::string evil = "w\r\nDELE " + victim;

  auto src = std::filesystem::temp_directory_path() / ("varnel-crlf-" + dst.Path.substr(1));
  std::filesystem::create_directories(src / evil);
  { std::ofstream(src / evil / "x.txt") << "x"; }
  { std::ofstream(src / "ok.txt") << "ok"; }
  Endpoint local;
  local.Protocol = "local";
  local.Path = src.string();

  std::size_t from = logSize();
  transfer::testing::MirrorJob job(NewFTP());
  auto out = job.run(local, dst, "copy");
  std::filesystem::remove_all(src);
  EXPECT_EQ(out.state, "COMPLETED") << out.code << " " << out.message;
  EXPECT_EQ(out.skipped, (std::map<std::string, std::string>{{evil + "/x.txt", "unsafe path"}}));
  EXPECT_EQ(read(dst, "ok.txt").value_or("<error>"), "ok");

  // Each call with a line break in its path, in the base or below it.
  Endpoint badBase = dst;
  badBase.Path += "\r\nDELE " + victim;
  const std::string badName = "ok.txt\r\nDELE " + victim;
  base::StringReader body("b");
  std::vector<std::pair<std::string, base::Status>> calls;
  calls.emplace_back("test", h_->TestConnection(ctx_, badBase));
  calls.emplace_back("list", outcome(h_->ListFiles(ctx_, badBase)));
  calls.emplace_back("readdir", outcome(h_->ReadDir(ctx_, dst, badName)));
  calls.emplace_back("mkdir", h_->MkdirAll(ctx_, dst, badName));
  calls.emplace_back("delete", h_->DeleteFile(ctx_, dst, badName));
  calls.emplace_back("read", outcome(h_->ReadFile(ctx_, dst, badName)));
  calls.emplace_back("write", h_->WriteFile(ctx_, dst, badName, body, 1));
  for (const auto& [what, st] : calls) {
    EXPECT_NE((st ? std::string() : st.error().message()).find("line break"), std::string::npos)
        << what << ": " << (st ? "succeeded" : st.error().message());
  }
  auto* sizer = dynamic_cast<FileSizer*>(h_.get());
  EXPECT_EQ(sizer->FileSize(ctx_, dst, badName).value_or(-1), 0);

  EXPECT_TRUE(std::filesystem::exists(victimOnDisk));
  auto commands = loggedCommands(from);
  EXPECT_NE(std::find(commands.begin(), commands.end(), "STOR " + dst.Path + "/ok.txt"),
            commands.end())
      << "the log shows the copy";
  const std::set<std::string> needed = {"USER", "PASS", "FEAT", "PWD",  "CWD",  "MKD",
                                        "TYPE", "SIZE", "MDTM", "EPSV", "PASV", "LIST",
                                        "STOR", "RETR", "REST", "QUIT", "OPTS"};
  std::vector<std::string> unasked;
  for (const auto& c : commands)
    if (!needed.contains(c.substr(0, c.find(' '))) || c.find("victim") != std::string::npos)
      unasked.push_back(c);
  EXPECT_EQ(unasked, std::vector<std::string>{});
}

// Relays the control connections of one test to the server and counts them: each is one
// session (a connect, a TLS handshake and a login). Data connections go to the server's
// passive ports directly, so they are not counted.
class CountingRelay {
 public:
  explicit CountingRelay(int serverPort) : serverPort_(serverPort) {
    auto l = peers::listenLoopback();
    EXPECT_GE(l.fd, 0);
    listener_ = l.fd;
    port_ = l.port;
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  CountingRelay(const CountingRelay&) = delete;
  CountingRelay& operator=(const CountingRelay&) = delete;
  ~CountingRelay() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : relays_)
      t.join();
    ::close(listener_);
  }

  int port() const { return port_; }
  // Sessions opened since the last call.
  int take() { return accepted_.exchange(0); }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  void acceptLoop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = loopback(serverPort_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      ++accepted_;
      relays_.emplace_back([this, client, server] { relay(client, server); });
    }
  }

  // Copies both ways until either side closes (or the relay stops).
  void relay(int client, int server) {
    char buf[16384];
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    bool open = true;
    while (open && !stop_) {
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if (p[i].revents == 0) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        open = n > 0 && ::write(p[1 - i].fd, buf, static_cast<std::size_t>(n)) == n;
      }
    }
    ::close(client);
    ::close(server);
  }

  int serverPort_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> relays_;
};

// Every call pays for a login of its own, so each session counts: a file copied into the
// base costs one on the destination, a file in a sub-folder two (its folders, then the write),
// and a read one on the source; nothing probes the server on the side.
TEST_F(FTPPeer, EachCallOpensExactlyOneSession) {
  for (const char* mode : {"explicit", "plain"}) {
    SCOPED_TRACE(mode);
    Endpoint direct = fresh(mode);
    CountingRelay relay(direct.Port);
    Endpoint ep = direct;
    ep.Port = relay.port();
    // A file as a worker copies it: the parent folders first unless it sits in the base.
    auto copy = [&](const std::string& rel, const std::string& body) {
      if (auto parent = base::dirName(rel); parent != ".") {
        ASSERT_TRUE(h_->MkdirAll(ctx_, ep, parent));
      }
      base::StringReader src(body);
      auto st = h_->WriteFile(ctx_, ep, rel, src, static_cast<std::int64_t>(body.size()));
      ASSERT_TRUE(st) << st.error().message();
    };
    copy("top.bin", std::string(300 << 10, 't'));
    EXPECT_EQ(relay.take(), 1) << "a file in the base";
    copy("sub/deeper/in.bin", "in");
    EXPECT_EQ(relay.take(), 2) << "a file in a sub-folder";
    EXPECT_EQ(read(ep, "top.bin").value_or("").size(), 300u << 10);
    EXPECT_EQ(relay.take(), 1) << "a read";
    auto* sizer = dynamic_cast<FileSizer*>(h_.get());
    EXPECT_EQ(sizer->FileSize(ctx_, ep, "sub/deeper/in.bin").value_or(-1), 2);
    EXPECT_EQ(relay.take(), 1) << "a size";
  }
}

// A stand-in FTP server on loopback that lets anyone in and offers MLSD, whose listings run to
// `offered` bytes unless the client stops taking them. One control connection at a time.
class EndlessFtp {
 public:
  explicit EndlessFtp(std::size_t offered) : offered_(offered) {}
  Endpoint endpoint() const {
    Endpoint ep;
    ep.Protocol = "ftp";
    ep.Host = "127.0.0.1";
    ep.Port = server_.port();
    ep.User = "u";
    ep.Pass = "p";
    return ep;
  }
  // The bytes of the endless answer that went out, once the sessions ended.
  std::size_t sent() {
    server_.stop();
    return sent_;
  }

 private:
  void session(int c) {
    peers::StandInLink control(c, nullptr);
    if (control.sendSome("220 ready\r\n") == 0) return;
    peers::LoopbackListener passive;
    std::string in;
    char buf[4096];
    for (;;) {
      auto nl = in.find("\r\n");
      if (nl == std::string::npos) {
        long n = control.recv(buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      std::string verb = base::toUpper(in.substr(0, std::min(nl, in.find(' '))));
      in.erase(0, nl + 2);
      std::string reply = "200 ok\r\n";
      if (verb == "USER") reply = "331 password\r\n";
      if (verb == "PASS") reply = "230 in\r\n";
      if (verb == "PWD") reply = "257 \"/\"\r\n";
      if (verb == "CWD") reply = "250 ok\r\n";
      if (verb == "PASV") reply = "502 no\r\n";
      if (verb == "FEAT") reply = "211-Features:\r\n MLST type*;size*;modify*;\r\n211 End\r\n";
      if (verb == "QUIT") {
        control.sendSome("221 bye\r\n");
        break;
      }
      if (verb == "EPSV") {
        passive = peers::listenLoopback(1);
        reply = "229 Entering Extended Passive Mode (|||" + std::to_string(passive.port) + "|)\r\n";
      }
      if (verb == "MLSD") {
        if (control.sendSome("150 here it comes\r\n") == 0) break;
        listing(passive);
        reply = "226 done\r\n";
      }
      if (control.sendSome(reply) < reply.size()) break;
    }
    if (passive.fd >= 0) ::close(passive.fd);
  }

  void listing(peers::LoopbackListener& passive) {
    pollfd p{passive.fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return;
    int d = ::accept(passive.fd, nullptr, nullptr);
    if (d < 0) return;
    std::string lines;
    while (lines.size() < (16 << 10))
      lines += "type=file;size=1;modify=20260101000000; f" + std::to_string(lines.size()) + "\r\n";
    peers::StandInLink data(d, nullptr);
    sent_ += data.sendRepeated(lines, offered_);
    ::close(d);
  }

  std::size_t offered_;
  std::size_t sent_ = 0;
  peers::StandInServer server_{[this](int c) { session(c); }};
};

// A listing larger than the cap (the folder browser's MLSD, here one without end) fails the
// call with "answer too large" at the cap: the client stops reading there instead of keeping
// it all.
TEST(FTPAnswers, AListingLargerThanTheCapFailsAtTheCap) {
  constexpr std::size_t kCap = 1 << 20, kOffered = 64 << 20;
  EndlessFtp server(kOffered);
  FTPOptions options;
  options.limits.maxAnswer = kCap;
  auto entries = NewFTP(options)->ReadDir(base::Context::background(), server.endpoint(), "");
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().message(), "ftp list: answer too large");
  EXPECT_LT(server.sent(), kCap + (8 << 20));
}

std::string code(const base::Error& e) {
  return transfer::ClassifyError(e).Code;
}

// vsftpd lists with LIST (hidden names only with -a, a missing folder as an empty listing);
// pure-ftpd with MLSD, where a link is "type=OS.unix=slink" with the link's own size.
class FTPServers : public FTPPeer, public ::testing::WithParamInterface<std::string> {};

INSTANTIATE_TEST_SUITE_P(FTP, FTPServers, ::testing::Values("plain", "mlsd"), [](const auto& info) {
  return info.param == "plain" ? "Vsftpd" : "PureFtpd";
});

TEST_P(FTPServers, ListingsShowHiddenNamesTakeLinksByTheirTargetAndSkipWhatTheyCannotCopy) {
  auto ep = fresh(GetParam());
  auto dir = onDisk(ep);
  namespace fs = std::filesystem;
  fs::create_directories(dir / ".git");
  fs::create_directories(dir / "sub");
  fs::create_directories(dir / "locked");
  { std::ofstream(dir / "top.txt") << "abc"; }
  { std::ofstream(dir / ".hidden") << "h"; }
  { std::ofstream(dir / ".git" / "config") << "cf"; }
  { std::ofstream(dir / "sub" / "in.txt") << "in"; }
  { std::ofstream(dir / "locked" / "x.txt") << "x"; }
  { std::ofstream(dir / "C:evil") << "e"; }
  fs::create_symlink("top.txt", dir / "link-file");
  fs::create_symlink("sub", dir / "link-dir");
  fs::create_symlink("nowhere", dir / "dangling");
  ownByServer(ep);
  fs::permissions(dir / "locked", fs::perms::none);

  auto listing = h_->ListFiles(ctx_, ep);
  ASSERT_TRUE(listing) << listing.error().message();
  std::map<std::string, std::int64_t> files;
  for (const auto& f : listing->files)
    files[f.Path] = f.Size;
  EXPECT_EQ(files, (std::map<std::string, std::int64_t>{{".git/config", 2},
                                                        {".hidden", 1},
                                                        {"link-file", 3},
                                                        {"sub/in.txt", 2},
                                                        {"top.txt", 3}}));
  std::map<std::string, std::string> skipped;
  for (const auto& f : listing->skipped)
    skipped[f.Path] = f.Reason;
  EXPECT_EQ(skipped, (std::map<std::string, std::string>{
                         {"C:evil", "unsafe path"},
                         {"dangling", "link target is not a regular file"},
                         {"link-dir", "link target is not a regular file"}}));
  EXPECT_FALSE(listing->complete) << "the unreadable folder was left out";
  EXPECT_EQ(read(ep, "link-file").value_or("<error>"), "abc");

  auto entries = h_->ReadDir(ctx_, ep, "");
  ASSERT_TRUE(entries) << entries.error().message();
  std::map<std::string, bool> names;
  for (const auto& e : *entries)
    names[e.Path] = e.IsDir;
  EXPECT_TRUE(names.contains(".hidden"));
  EXPECT_FALSE(names.contains("C:evil"));
  fs::permissions(dir / "locked", fs::perms::owner_all);
}

// The server names a folder by where it stands: entered through a link, by its own path. So
// two connections to one folder, by name and by address or through a link, are one place.
TEST_P(FTPServers, TheServerNamesAFolderByItsOwnPath) {
  auto ep = fresh(GetParam());
  std::filesystem::create_directories(onDisk(ep) / "real");
  std::filesystem::create_directory_symlink("real", onDisk(ep) / "link");
  auto* resolver = dynamic_cast<PathResolver*>(h_.get());
  ASSERT_NE(resolver, nullptr);
  auto real = resolver->RealPath(ctx_, ep, "real");
  ASSERT_TRUE(real) << real.error().message();
  EXPECT_EQ(*real, ep.Path + "/real");
  auto viaLink = resolver->RealPath(ctx_, ep, "link");
  ASSERT_TRUE(viaLink) << viaLink.error().message();
  EXPECT_EQ(*viaLink, *real);

  Endpoint byAddress = ep, byName = ep;
  byAddress.Path = ep.Path + "/real";
  byName.Host = "localhost";
  byName.Path = ep.Path + "/link";
  EXPECT_TRUE(transfer::overlap(transfer::locate(ctx_, h_.get(), byAddress),
                                transfer::locate(ctx_, h_.get(), byName)));
}

TEST_P(FTPServers, AMissingOrUnreadableBaseFailsTheListingAndTheTest) {
  auto ep = fresh(GetParam());
  Endpoint missing = ep;
  missing.Path += "/missing";
  auto listing = h_->ListFiles(ctx_, missing);
  ASSERT_FALSE(listing);
  EXPECT_TRUE(listing.error().message().starts_with("ftp list " + missing.Path + ": 550"))
      << listing.error().message();
  EXPECT_EQ(code(listing.error()), "SRC_PATH_NOT_FOUND") << listing.error().message();
  auto test = h_->TestConnection(ctx_, missing);
  ASSERT_FALSE(test);
  EXPECT_EQ(code(test.error()), "SRC_PATH_NOT_FOUND") << test.error().message();

  std::filesystem::permissions(onDisk(ep), std::filesystem::perms::owner_exec);
  auto unreadable = h_->ListFiles(ctx_, ep);
  std::filesystem::permissions(onDisk(ep), std::filesystem::perms::owner_all);
  ASSERT_FALSE(unreadable) << "an unreadable base is no empty folder";
  EXPECT_NE(code(unreadable.error()), "SRC_PATH_NOT_FOUND") << unreadable.error().message();
}

TEST_P(FTPServers, AnUnreadableSourceFolderKeepsTheMirrorFromDeleting) {
  auto ep = fresh(GetParam());
  auto dir = onDisk(ep);
  std::filesystem::create_directories(dir / "open");
  std::filesystem::create_directories(dir / "locked");
  { std::ofstream(dir / "open" / "new.txt") << "new"; }
  { std::ofstream(dir / "locked" / "old.txt") << "old"; }
  ownByServer(ep);
  std::filesystem::permissions(dir / "locked", std::filesystem::perms::none);
  transfer::testing::MirrorJob job(NewFTP());
  auto out = job.run(ep, {"locked/old.txt", "only-here.txt"});
  std::filesystem::permissions(dir / "locked", std::filesystem::perms::owner_all);
  EXPECT_EQ(out.state, "COMPLETED") << out.code << " " << out.message;
  // The clean-up was skipped: the unreadable folder's copy and the extra file both stay.
  EXPECT_EQ(out.left,
            (std::vector<std::string>{"locked/old.txt", "only-here.txt", "open/new.txt"}));
}

TEST_P(FTPServers, ADownloadRefusalReadsAsMissingOnlyWhenTheFileIsMissing) {
  auto ep = fresh(GetParam());
  { std::ofstream(onDisk(ep) / "secret.txt") << "s"; }
  ownByServer(ep);
  std::filesystem::permissions(onDisk(ep) / "secret.txt", std::filesystem::perms::none);
  auto refused = read(ep, "secret.txt");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().find("not found"), std::string::npos)
      << refused.error().message();
  EXPECT_NE(code(refused.error()), "SRC_PATH_NOT_FOUND") << refused.error().message();

  auto missing = read(ep, "gone.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(code(missing.error()), "SRC_PATH_NOT_FOUND") << missing.error().message();
}

// A stand-in FTP server whose every folder lists a folder "loop", as a server does that shows a
// link to a parent as a folder and enters it: a tree without end. One session at a time.
class LoopingFtp {
 public:
  Endpoint endpoint() const {
    Endpoint ep;
    ep.Protocol = "ftp";
    ep.Host = "127.0.0.1";
    ep.Port = server_.port();
    ep.User = "u";
    ep.Pass = "p";
    ep.Path = "/";
    return ep;
  }
  int listings() const { return listings_; }

 private:
  // Whether fd turns readable within 10 s (false at once when stopped).
  static bool readable(int fd, const std::stop_token& stop) {
    for (int waited = 0; waited < 10000 && !stop.stop_requested(); waited += 50) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  static void say(int fd, std::string_view text) {
    (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  }

  void session(int c, const std::stop_token& stop) {
    // Replies follow each other unasked ("150", then "226"): sent at once, not held back.
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    say(c, "220 looping stand-in\r\n");
    std::string in;
    int data = -1;
    char buf[4096];
    while (!stop.stop_requested()) {
      auto nl = in.find("\r\n");
      if (nl == std::string::npos) {
        ssize_t n = readable(c, stop) ? ::recv(c, buf, sizeof buf, 0) : 0;
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      std::string verb = base::toUpper(in.substr(0, std::min(in.find(' '), nl)));
      in.erase(0, nl + 2);
      if (verb == "QUIT") break;
      answer(c, verb, data, stop);
    }
    if (data >= 0) ::close(data);
  }

  void answer(int c, const std::string& verb, int& data, const std::stop_token& stop) {
    if (verb == "USER") return say(c, "331 password please\r\n");
    if (verb == "PASS") return say(c, "230 logged in\r\n");
    if (verb == "PWD") return say(c, "257 \"/\"\r\n");
    if (verb == "FEAT") return say(c, "211-Features:\r\n MLST type*;size*;modify*;\r\n211 End\r\n");
    if (verb == "CWD") return say(c, "250 entered\r\n");
    if (verb == "TYPE" || verb == "OPTS" || verb == "NOOP") return say(c, "200 ok\r\n");
    if (verb == "EPSV") {
      if (data >= 0) ::close(data);
      auto l = peers::listenLoopback(1);
      data = l.fd;
      return say(c, fmt::format("229 Entering Extended Passive Mode (|||{}|)\r\n", l.port));
    }
    if (verb != "MLSD") return say(c, "502 not here\r\n");
    ++listings_;
    say(c, "150 listing follows\r\n");
    if (data >= 0 && readable(data, stop)) {
      if (int d = ::accept(data, nullptr, nullptr); d >= 0) {
        say(d,
            "type=cdir;modify=20261216092500; .\r\n"
            "type=dir;modify=20261216092500; loop\r\n"
            "type=file;size=3;modify=20261216092500; f.txt\r\n");
        ::close(d);
      }
    }
    if (data >= 0) ::close(data);
    data = -1;
    say(c, "226 done\r\n");
  }

  std::atomic<int> listings_{0};
  peers::StandInServer server_{[this](int c, const std::stop_token& stop) { session(c, stop); }};
};

TEST(FTPStandIn, ALoopingTreeFailsTheScanAtTheDepthBound) {
  LoopingFtp server;
  std::string deepest = "loop";
  for (std::size_t i = 1; i <= WalkBounds::kMaxDepth; ++i)
    deepest += "/loop";

  auto scan = peers::scanSource(*NewFTP(), server.endpoint());
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().message(), "folder tree deeper than 256 levels: " + deepest);
  // The base and the 256 levels below it, and not one more.
  EXPECT_EQ(server.listings(), 257);
}

}  // namespace
}  // namespace varnel::protocol
