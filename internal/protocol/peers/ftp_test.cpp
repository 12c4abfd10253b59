#include "internal/protocol/ftp.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <thread>

#include "internal/protocol/contract_test_suite.hpp"
#include "internal/protocol/peers/curl_peer.hpp"
#include "internal/protocol/peers/ftp_peer.hpp"
#include "internal/testing/stand_in_http.hpp"

namespace varnel::protocol {
namespace {

using namespace testing::ftppeer;
using testing::HandlerContract;

INSTANTIATE_TEST_SUITE_P(FTP, HandlerContract, ::testing::ValuesIn(contractTargets()),
                         testing::ContractTarget::testName);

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
  EXPECT_TRUE(testing::readsAsAuthFailure(st.error().message())) << st.error().message();
}

// USER and PASS carry the account as typed: a line break in it would make the server run what
// follows as a command of its own (here: delete a file outside the base). Nothing is sent.
TEST_F(FTPPeer, AccountTextsWithLineBreaksNeverReachTheServer) {
  auto ep = fresh("plain");
  const std::string victim = "victim-" + ep.Path.substr(ep.Path.rfind('/') + 1) + ".txt";
  const auto victimOnDisk = onDisk(ep).parent_path() / victim;
  struct Case {
    std::string name;
    std::function<void(Endpoint&)> edit;
    std::string error;
  };
  const std::string dele = "\r\nDELE /" + victim;
  const Case cases[] = {
      {"password", [&](Endpoint& e) { e.Pass += dele; },
       "invalid password: holds a line break or NUL"},
      {"password LF", [&](Endpoint& e) { e.Pass += "\nDELE /" + victim; },
       "invalid password: holds a line break or NUL"},
      {"user name", [&](Endpoint& e) { e.User += dele; },
       "invalid user name: holds a line break or NUL"},
      {"password NUL", [&](Endpoint& e) { e.Pass += std::string("\0x", 2); },
       "invalid password: holds a line break or NUL"},
  };
  for (const auto& c : cases) {
    { std::ofstream(victimOnDisk) << "keep"; }
    Endpoint bad = ep;
    c.edit(bad);
    auto st = h_->TestConnection(ctx_, bad);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
    EXPECT_FALSE(h_->ListFiles(ctx_, bad)) << c.name;
    EXPECT_TRUE(std::filesystem::exists(victimOnDisk)) << c.name;
  }
  EXPECT_TRUE(h_->TestConnection(ctx_, ep));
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
  ep.Port = varnel::testing::freePort();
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

  testing::expectCancellationStops(*h_, ctx_, ep, "big.bin");
}

// Relays the control connections of one test to the server and counts them: each is one
// session (a connect, a TLS handshake and a login). Data connections go to the server's
// passive ports directly, so they are not counted.
class CountingRelay {
 public:
  explicit CountingRelay(int serverPort) : serverPort_(serverPort) {
    auto l = varnel::testing::listenLoopback();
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

// A stand-in FTP server on loopback that lets anyone in and answers every folder's listing
// with the same text: `listing` for MLSD (when offered) or LIST, then `repeat` again and again
// (each piece after `drip`) until `offered` bytes of it went out or the client stops taking
// them; NLST with `names`. SIZE and MDTM answer 550. One control connection at a time.
class StandInFtp {
 public:
  struct Script {
    bool mlsd = true;
    std::string listing{};
    std::string names{};
    std::string repeat{};
    std::size_t offered = 0;
    std::chrono::milliseconds drip{};
  };
  explicit StandInFtp(Script script) : script_(std::move(script)) {}
  Endpoint endpoint() const { return standIn(server_.port()); }
  // The bytes of the repeated part that went out, once the sessions ended.
  std::size_t sent() {
    server_.stop();
    return sent_;
  }
  // The LIST and MLSD commands taken, once the sessions ended.
  int listings() {
    server_.stop();
    return listings_;
  }

 private:
  void session(int c) {
    varnel::testing::StandInLink control(c, nullptr);
    if (control.sendSome("220 ready\r\n") == 0) return;
    varnel::testing::LoopbackListener passive;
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
      if (verb == "SIZE" || verb == "MDTM") reply = "550 no such file\r\n";
      if (verb == "FEAT")
        reply = script_.mlsd ? "211-Features:\r\n MLST type*;size*;modify*;\r\n211 End\r\n"
                             : "211-Features:\r\n SIZE\r\n211 End\r\n";
      if (verb == "QUIT") {
        control.sendSome("221 bye\r\n");
        break;
      }
      if (verb == "EPSV") {
        passive = varnel::testing::listenLoopback(1);
        reply = "229 Entering Extended Passive Mode (|||" + std::to_string(passive.port) + "|)\r\n";
      }
      if (verb == "MLSD" || verb == "LIST" || verb == "NLST") {
        if (verb != "NLST") ++listings_;
        if (control.sendSome("150 here it comes\r\n") == 0) break;
        listing(passive, verb == "NLST");
        reply = "226 done\r\n";
      }
      if (control.sendSome(reply) < reply.size()) break;
    }
    if (passive.fd >= 0) ::close(passive.fd);
  }

  void listing(varnel::testing::LoopbackListener& passive, bool names) {
    pollfd p{passive.fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return;
    int d = ::accept(passive.fd, nullptr, nullptr);
    if (d < 0) return;
    varnel::testing::StandInLink data(d, nullptr);
    if (names) {
      data.sendSome(script_.names);
    } else if (data.sendSome(script_.listing) == script_.listing.size()) {
      sent_ += data.sendRepeated(script_.repeat, script_.offered, script_.drip);
    }
    ::close(d);
  }

  Script script_;
  std::size_t sent_ = 0;
  int listings_ = 0;
  varnel::testing::StandInServer server_{[this](int c) { session(c); }};
};

// A listing larger than the cap (the folder browser's MLSD, here one without end) fails the
// call with "answer too large" at the cap: the client stops reading there instead of keeping
// it all.
TEST(FTPAnswers, AListingLargerThanTheCapFailsAtTheCap) {
  constexpr std::size_t kCap = 1 << 20, kOffered = 64 << 20;
  std::string lines;
  while (lines.size() < (16 << 10))
    lines += "type=file;size=1;modify=20260101000000; f" + std::to_string(lines.size()) + "\r\n";
  StandInFtp server({.repeat = lines, .offered = kOffered});
  FTPOptions options;
  options.limits.maxAnswer = kCap;
  auto entries = NewFTP(options)->ReadDir(base::Context::background(), server.endpoint(), "");
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().message(), "ftp list: answer too large");
  EXPECT_LT(server.sent(), kCap + (8 << 20));
}

// A listing that drips fails at the pace limit of a listing (lowered here to one second). A job
// step lists a server more than once (the place-marker look, then the scan): the next listing
// of that server and account within the limit fails at once with the same failure, so the step
// waits out one limit, not one per listing. The server is listed once.
TEST(FTPAnswers, ADrippingServerHoldsAJobStepForOneListingLimit) {
  StandInFtp server({.listing = "type=cdir;modify=20261217100000; .\r\n",
                     .repeat = " ",
                     .offered = 1 << 20,
                     .drip = std::chrono::milliseconds(100)});
  FTPOptions options;
  options.limits.listingStall = std::chrono::seconds(1);
  auto h = NewFTP(options);
  auto ctx = base::Context::background();
  auto browsed = h->ReadDir(ctx, server.endpoint(), "");
  ASSERT_FALSE(browsed);
  EXPECT_NE(browsed.error().message().find("Operation too slow"), std::string::npos)
      << browsed.error().message();
  auto listing = h->ListFiles(ctx, server.endpoint());
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().message(), "ftp list /: " + browsed.error().message().substr(10));
  EXPECT_EQ(server.listings(), 1);
}

// A size that is no size (negative, past 64 bits) skips its entry as "invalid size", in LIST's
// Unix and Windows forms and in MLSD, so the job shows it and a mirror keeps its copy; the
// largest 64-bit size is a size.
TEST(FTPAnswers, SizesThatAreNoSizesAreSkippedEntries) {
  struct Case {
    std::string name;
    bool mlsd;
    std::string listing;
  };
  const Case cases[] = {
      {"LIST", false,
       "-rw-r--r-- 1 ftp ftp -5 Dec 17 10:00 negative\r\n"
       "-rw-r--r-- 1 ftp ftp 18446744073709551616 Dec 17 10:00 past-64-bits\r\n"
       "-rw-r--r-- 1 ftp ftp 9223372036854775807 Dec 17 10:00 largest\r\n"
       "-rw-r--r-- 1 ftp ftp 2 Dec 17 10:00 ok\r\n"},
      {"LIST Windows", false,
       "12-17-26  10:00AM                   -5 negative\r\n"
       "12-17-26  10:00AM  18446744073709551616 past-64-bits\r\n"
       "12-17-26  10:00AM  9223372036854775807 largest\r\n"
       "12-17-26  10:00AM                    2 ok\r\n"},
      {"MLSD", true,
       "type=cdir;modify=20261217100000; .\r\n"
       "type=file;size=-5;modify=20261217100000; negative\r\n"
       "type=file;size=18446744073709551616;modify=20261217100000; past-64-bits\r\n"
       "type=file;size=9223372036854775807;modify=20261217100000; largest\r\n"
       "type=file;size=2;modify=20261217100000; ok\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInFtp server({.mlsd = c.mlsd,
                       .listing = c.listing,
                       .names = "negative\r\npast-64-bits\r\nlargest\r\nok\r\n"});
    auto listing = NewFTP()->ListFiles(base::Context::background(), server.endpoint());
    ASSERT_TRUE(listing) << listing.error().message();
    std::map<std::string, std::int64_t> files;
    for (const auto& f : listing->files)
      files[f.Path] = f.Size;
    EXPECT_EQ(files, (std::map<std::string, std::int64_t>{
                         {"largest", std::numeric_limits<std::int64_t>::max()}, {"ok", 2}}));
    std::map<std::string, std::string> skipped;
    for (const auto& f : listing->skipped)
      skipped[f.Path] = f.Reason;
    EXPECT_EQ(skipped, (std::map<std::string, std::string>{{"negative", "invalid size"},
                                                           {"past-64-bits", "invalid size"}}));
    EXPECT_TRUE(listing->complete);
  }
}

// A folder whose listing does not account for itself (a line that parses to no entry, or
// names that NLST gives otherwise) is trusted no further than each name's own answer: here
// SIZE answers 550 for every name, so no entry makes a row, and nothing is skipped in their
// name either.
TEST(FTPAnswers, AListingThatDoesNotAgreeWithItselfMakesOnlyConfirmedRows) {
  struct Case {
    std::string name;
    bool mlsd;
    std::string listing, names;
  };
  const std::string two =
      "-rw-r--r-- 1 ftp ftp 6 Dec 17 10:00 x\r\n"
      "-rw-r--r-- 1 ftp ftp 5 Dec 17 10:00 report.pdf\r\n";
  // pure-ftpd leaves such names out; others list them as they are.
  const std::string facts =
      "type=file;size=6;modify=20261218010000; x\r\n"
      "type=file;size=5;modify=20261217100000; report.pdf\r\n";
  const Case cases[] = {
      {"LIST names differ", false, two, "x\r\n-rw-r--r-- 1 ftp ftp 5 Dec 17 10:00 report.pdf\r\n"},
      {"MLSD names differ", true, facts,
       "x\r\ntype=file;size=5;modify=20261217100000; report.pdf\r\n"},
      {"a line does not parse", false, two + "17 10:00 stray\r\n", "x\r\nreport.pdf\r\n"},
      {"NLST names none", false, two, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInFtp server({.mlsd = c.mlsd, .listing = c.listing, .names = c.names});
    auto listing = NewFTP()->ListFiles(base::Context::background(), server.endpoint());
    ASSERT_TRUE(listing) << listing.error().message();
    EXPECT_TRUE(listing->files.empty());
    EXPECT_TRUE(listing->skipped.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(FTP, FTPServers, ::testing::Values("plain", "mlsd"), FTPServers::testName);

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
  // The unreadable folder is named with the server's refusal, whose words differ by server.
  const std::string locked = "folder could not be read: ftp list " + ep.Path + "/locked: 550 ";
  EXPECT_TRUE(skipped["locked"].starts_with(locked)) << skipped["locked"];
  skipped.erase("locked");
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

// A name holding a line break and the text of a listing line (LIST's on vsftpd, MLSD's facts on
// pure-ftpd) splits into lines that each parse as a file, "x" and "report.pdf". The folder's
// NLST splits it elsewhere, so only what a name's own SIZE and MDTM confirm makes a row: not
// the halves, but the real file beside them and the folder below.
INSTANTIATE_TEST_SUITE_P(FTP, FTPListingServers, ::testing::Values("plain", "mlsd", "pyftpdlib"),
                         FTPServers::testName);

TEST_P(FTPListingServers, ANameWithALineBreakMakesUpNoFiles) {
  auto ep = fresh(GetParam());
  auto dir = onDisk(ep);
  const std::string forged = GetParam() != "plain"
                                 ? "x\r\ntype=file;size=5;modify=20261217100000; report.pdf"
                                 : "x\r\n-rw-r--r-- 1 ftp ftp 5 Dec 17 10:00 report.pdf";
  std::filesystem::create_directories(dir / "sub");
  { std::ofstream(dir / forged) << "forged"; }
  { std::ofstream(dir / "real.txt") << "abc"; }
  { std::ofstream(dir / "sub" / "in.txt") << "in"; }
  ownByServer(ep);
  auto listing = h_->ListFiles(ctx_, ep);
  ASSERT_TRUE(listing) << listing.error().message();
  std::map<std::string, std::int64_t> files;
  for (const auto& f : listing->files)
    files[f.Path] = f.Size;
  EXPECT_EQ(files, (std::map<std::string, std::int64_t>{{"real.txt", 3}, {"sub/in.txt", 2}}));
  EXPECT_TRUE(listing->skipped.empty());
  EXPECT_TRUE(listing->complete);
}

}  // namespace
}  // namespace varnel::protocol
