// FTP through the engine: the classification of the handler's failures, the mirror suite,
// jobs and same-place checks against the servers of tests/peers (as root, on 127.0.0.1), and
// the scan of a stand-in whose tree has no end.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/protocol/ftp.hpp"
#include "internal/protocol/peers/ftp_peer.hpp"
#include "internal/testing/stand_in_http.hpp"
#include "internal/transfer/engine/mirror_test_suite.hpp"
#include "internal/transfer/engine/peer_job_testing.hpp"
#include "internal/transfer/errors.hpp"
#include "internal/transfer/errors_test_suite.hpp"
#include "internal/transfer/overlap.hpp"

namespace varnel::transfer {
namespace {

using namespace protocol;
using namespace protocol::testing::ftppeer;
using testing::HandlerErrorContract;
using testing::MirrorFromPeer;

INSTANTIATE_TEST_SUITE_P(FTP, HandlerErrorContract, ::testing::ValuesIn(contractTargets()),
                         protocol::testing::ContractTarget::testName);
INSTANTIATE_TEST_SUITE_P(FTP, MirrorFromPeer, ::testing::Values(target("plain"), target("mlsd")),
                         protocol::testing::ContractTarget::testName);

// The commands vsftpd's plain and explicit-TLS instance logged from byte `from` of its log on.
std::vector<std::string> loggedCommands(std::size_t from = 0) {
  std::string log = varnel::testing::readText(server().get("EXPLICIT_LOG"));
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
  return varnel::testing::readText(server().get("EXPLICIT_LOG")).size();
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
  // DELE: the place marker a job between this machine's server and a local folder writes and
  // deletes (a DELE of the victim is still caught below).
  const std::set<std::string> needed = {"USER", "PASS", "FEAT", "PWD",  "CWD",  "MKD",  "TYPE",
                                        "SIZE", "MDTM", "EPSV", "PASV", "LIST", "NLST", "STOR",
                                        "RETR", "REST", "QUIT", "OPTS", "DELE"};
  std::vector<std::string> unasked;
  for (const auto& c : commands)
    if (!needed.contains(c.substr(0, c.find(' '))) || c.find("victim") != std::string::npos)
      unasked.push_back(c);
  EXPECT_EQ(unasked, std::vector<std::string>{});
}

// A source changed within the minute its LIST line shows: replaced by a rename or rewritten in
// place while a move copies it, or rewritten in place between a copy stopped part-way and its
// resume. The seconds of a fresh look (MDTM) when the copy starts tell: the move keeps the new
// version and removes the copy, the resume copies the new version from 0 instead of splicing,
// and each ends with the source's final version whole at the destination.
TEST_F(FTPPeer, ASourceChangedWithinItsListedMinuteIsNeitherLostNorSpliced) {
  struct Case {
    const char* name;
    const char* mode;
    bool byRename;  // else rewritten in place
    bool stopped;   // the copy stops part-way, the source changes, then the job is resumed
  };
  const Case cases[] = {
      {"move, replaced by a rename", "move", true, false},
      {"move, rewritten in place", "move", false, false},
      {"resume, rewritten in place", "copy", false, true},
  };
  const std::string before(4096, '1'), after(4096, '2');
  // Two minutes ago on the whole minute: recent, so LIST shows hours and minutes.
  const std::time_t minute = (std::time(nullptr) / 60 - 2) * 60;
  auto setTime = [](const std::filesystem::path& p, std::time_t t) {
    const timespec times[2] = {{0, UTIME_OMIT}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint src = fresh("plain");
    const auto file = onDisk(src) / "f.bin";
    { std::ofstream(file, std::ios::binary) << before; }
    setTime(file, minute + 5);
    ownByServer(src);
    auto change = [&] {
      if (c.byRename) {
        const auto fresh = onDisk(src) / "f.new";
        { std::ofstream(fresh, std::ios::binary) << after; }
        setTime(fresh, minute + 20);
        std::filesystem::rename(fresh, file);
        return;
      }
      { std::ofstream(file, std::ios::binary | std::ios::in | std::ios::out) << after; }
      setTime(file, minute + 20);
    };
    bool paused = false;
    auto dst = std::make_shared<transfer::testing::MidCopyHandler>(
        "local", NewLocal(), 1000, [&](const std::string&) -> base::Status {
          if (paused) return {};
          paused = true;
          if (c.stopped) return base::fail("connection reset by peer");
          change();
          return {};
        });
    transfer::testing::PeerJob job({NewFTP(), dst});
    Endpoint local;
    local.Protocol = "local";
    local.Path = (job.dir() / "dst").string();
    std::filesystem::create_directories(local.Path);
    const auto copy = std::filesystem::path(local.Path) / "f.bin";
    auto pair = job.pair(src, local, c.mode);
    auto first = job.run(pair);
    auto rows = job.files(first);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].state, "FAILED");
    if (c.stopped) {
      EXPECT_EQ(rows[0].resumeOffset, 1000);
      change();
      auto resumed = job.job(job.resume(first));
      EXPECT_EQ(resumed.state, "COMPLETED") << resumed.errorMessage;
    } else {
      EXPECT_EQ(rows[0].errorMessage, "source changed during the copy; kept");
      EXPECT_FALSE(std::filesystem::exists(copy)) << "the copy of the old version is left";
      EXPECT_TRUE(varnel::testing::readText(file) == after);
      auto again = job.job(job.run(pair));
      EXPECT_EQ(again.state, "COMPLETED") << again.errorMessage;
      EXPECT_FALSE(std::filesystem::exists(file));
    }
    EXPECT_TRUE(varnel::testing::readText(copy) == after) << "the copy is no one version";
  }
}

std::string code(const base::Error& e) {
  return transfer::ClassifyError(e).Code;
}
INSTANTIATE_TEST_SUITE_P(FTP, FTPServers, ::testing::Values("plain", "mlsd"), FTPServers::testName);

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

// The base holds open/new.txt and locked/old.txt, the folder locked so that the server's user
// cannot list it.
void plantLockedFolder(const Endpoint& ep) {
  auto dir = onDisk(ep);
  std::filesystem::create_directories(dir / "open");
  std::filesystem::create_directories(dir / "locked");
  { std::ofstream(dir / "open" / "new.txt") << "new"; }
  { std::ofstream(dir / "locked" / "old.txt") << "old"; }
  ownByServer(ep);
  std::filesystem::permissions(dir / "locked", std::filesystem::perms::none);
}

TEST_P(FTPServers, AnUnreadableSourceFolderKeepsTheMirrorFromDeleting) {
  auto ep = fresh(GetParam());
  auto dir = onDisk(ep);
  plantLockedFolder(ep);
  transfer::testing::MirrorJob job(NewFTP());
  auto out = job.run(ep, {"locked/old.txt", "only-here.txt"});
  std::filesystem::permissions(dir / "locked", std::filesystem::perms::owner_all);
  EXPECT_EQ(out.state, "COMPLETED") << out.code << " " << out.message;
  // The clean-up was skipped: the unreadable folder's copy and the extra file both stay.
  EXPECT_EQ(out.left,
            (std::vector<std::string>{"locked/old.txt", "only-here.txt", "open/new.txt"}));
}

// A source folder the server refuses to list is a skipped row named after it, with the
// server's refusal: the job's skipped count shows that part of the source was left out.
TEST_P(FTPServers, AnUnreadableSourceFolderIsASkippedRow) {
  auto ep = fresh(GetParam());
  auto dir = onDisk(ep);
  plantLockedFolder(ep);
  transfer::testing::MirrorJob job(NewFTP());
  Endpoint local;
  local.Protocol = "local";
  local.Path = (job.dir() / "copy").string();
  std::filesystem::create_directories(local.Path);
  auto pair = job.makePair(ep, local, "copy");
  auto id = job.runPair(pair);
  std::filesystem::permissions(dir / "locked", std::filesystem::perms::owner_all);
  auto out = job.outcome(id);
  EXPECT_EQ(out.state, "COMPLETED") << out.code << " " << out.message;
  ASSERT_EQ(out.skipped.size(), 1u);
  const std::string reason = out.skipped["locked"];
  EXPECT_TRUE(reason.starts_with("folder could not be read: ftp list " + ep.Path + "/locked: 550"))
      << reason;
  EXPECT_EQ(transfer::testing::readJob(*job.db(), id).skippedFiles, 1);
  EXPECT_EQ(varnel::testing::readText(local.Path + "/open/new.txt"), "new");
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

// A name that holds a line break and the text of a listing line for "report.pdf" of 5 bytes
// from 2026-12-17 10:00: LIST's on vsftpd, MLSD's facts on pure-ftpd and pyftpdlib.
std::string forgedReportName(const std::string& mode) {
  return mode != "plain" ? "x\r\ntype=file;size=5;modify=20261217100000; report.pdf"
                         : "x\r\n-rw-r--r-- 1 ftp ftp 5 Dec 17 10:00 report.pdf";
}

// A destination folder whose listing forges report.pdf with the source's size and time: the
// copy sends report.pdf all the same (it took it as "Unchanged", and the server never got it).
// A source folder that holds the forged name gives no row for either half of it (they failed
// on every run), and its mirror deletes the local report.pdf that the source does not hold.
INSTANTIATE_TEST_SUITE_P(FTP, FTPListingServers, ::testing::Values("plain", "mlsd", "pyftpdlib"),
                         FTPServers::testName);

TEST_P(FTPListingServers, ANameWithALineBreakNeitherHidesNorInventsAFile) {
  const std::string forged = forgedReportName(GetParam());
  transfer::testing::MirrorJob job(NewFTP());

  Endpoint dst = fresh(GetParam());
  { std::ofstream(onDisk(dst) / forged) << "forged"; }
  ownByServer(dst);
  Endpoint local;
  local.Protocol = "local";
  local.Path = (job.dir() / "reports").string();
  std::filesystem::create_directories(local.Path);
  const std::string report = local.Path + "/report.pdf";
  { std::ofstream(report) << "hello"; }
  const timespec listed{1797501600, 0};  // 2026-12-17 10:00:00 UTC
  const timespec times[2] = {listed, listed};
  ASSERT_EQ(::utimensat(AT_FDCWD, report.c_str(), times, 0), 0);
  auto copied = job.run(local, dst, "copy");
  EXPECT_EQ(copied.state, "COMPLETED") << copied.code << " " << copied.message;
  EXPECT_EQ(read(dst, "report.pdf").value_or("<error>"), "hello");

  Endpoint src = fresh(GetParam());
  { std::ofstream(onDisk(src) / forged) << "forged"; }
  { std::ofstream(onDisk(src) / "real.txt") << "real"; }
  ownByServer(src);
  Endpoint mirror;
  mirror.Protocol = "local";
  mirror.Path = (job.dir() / "mirror").string();
  std::filesystem::create_directories(mirror.Path);
  { std::ofstream(mirror.Path + "/report.pdf") << "only here"; }
  auto id = job.runPair(job.makePair(src, mirror, "sync_mirror"));
  auto out = job.outcome(id);
  EXPECT_EQ(out.state, "COMPLETED") << out.code << " " << out.message;
  std::vector<std::string> rows;
  for (const auto& row : job.fileRows(id))
    rows.push_back(row.path + " " + row.state);
  EXPECT_EQ(rows, (std::vector<std::string>{"real.txt DONE"}));
  EXPECT_FALSE(std::filesystem::exists(mirror.Path + "/report.pdf"));
  EXPECT_EQ(varnel::testing::readText(mirror.Path + "/real.txt"), "real");
}

// A stand-in FTP server whose every folder lists a folder "loop", as a server does that shows a
// link to a parent as a folder and enters it: a tree without end. With a drip, each listing
// instead sends one blank after another, that long apart, until the client goes away. One
// session at a time.
class LoopingFtp {
 public:
  explicit LoopingFtp(std::chrono::milliseconds drip = {}) : drip_(drip) {}
  Endpoint endpoint() const {
    Endpoint ep = standIn(server_.port());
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
      auto l = varnel::testing::listenLoopback(1);
      data = l.fd;
      return say(c, fmt::format("229 Entering Extended Passive Mode (|||{}|)\r\n", l.port));
    }
    if (verb != "MLSD") return say(c, "502 not here\r\n");
    ++listings_;
    say(c, "150 listing follows\r\n");
    if (data >= 0 && readable(data, stop)) {
      if (int d = ::accept(data, nullptr, nullptr); d >= 0 && drip_.count() > 0) {
        while (!stop.stop_requested() && ::send(d, " ", 1, MSG_NOSIGNAL) == 1)
          std::this_thread::sleep_for(drip_);
        ::close(d);
      } else if (d >= 0) {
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

  std::chrono::milliseconds drip_;
  std::atomic<int> listings_{0};
  varnel::testing::StandInServer server_{
      [this](int c, const std::stop_token& stop) { session(c, stop); }};
};

TEST(FTPStandIn, ALoopingTreeFailsTheScanAtTheDepthBound) {
  LoopingFtp server;
  std::string deepest = "loop";
  for (std::size_t i = 1; i <= WalkBounds::kMaxDepth; ++i)
    deepest += "/loop";

  auto scan = testing::scanForCopy(*NewFTP(), server.endpoint());
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().message(), "folder tree deeper than 256 levels: " + deepest);
  // The base and the 256 levels below it, and not one more.
  EXPECT_EQ(server.listings(), 257);
}

// A source whose listing drips holds its job for one listing limit (lowered here to one
// second), not one per listing: the place-marker look lists it first and fails at the limit, and
// the scan after it fails at once with that failure instead of waiting the limit out again. The
// server is listed once.
TEST(FTPStandIn, ADrippingSourceFailsItsJobWithinOneListingLimit) {
  LoopingFtp server(std::chrono::milliseconds(100));
  FTPOptions options;
  options.limits.listingStall = std::chrono::seconds(1);
  transfer::testing::MirrorJob job(NewFTP(options));
  Endpoint local;
  local.Protocol = "local";
  local.Path = (job.dir() / "copy").string();
  std::filesystem::create_directories(local.Path);
  auto out = job.run(server.endpoint(), local, "copy");
  EXPECT_EQ(out.state, "FAILED");
  EXPECT_NE(out.message.find("Operation too slow"), std::string::npos) << out.message;
  EXPECT_EQ(server.listings(), 1);
}

}  // namespace
}  // namespace varnel::transfer
