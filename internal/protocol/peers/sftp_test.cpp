#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "internal/base/random.hpp"
#include "internal/base/strings.hpp"
#include "internal/protocol/contract_test_suite.hpp"
#include "internal/protocol/sftp.hpp"
#include "internal/scheduler/scheduler.hpp"
#include "internal/testing/fake_clock.hpp"
#include "internal/testing/log_capture.hpp"
#include "internal/testing/peer_server.hpp"
#include "internal/transfer/errors.hpp"
#include "internal/transfer/mirror_test_suite.hpp"
#include "internal/transfer/peer_job_testing.hpp"

namespace varnel::protocol {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using contract::ContractTarget;
using contract::HandlerContract;
using contract::PatternReader;
using transfer::testing::MirrorFromPeer;

// One sshd for the whole executable; skipped as a whole when not root.
class SftpServer : public ::testing::Environment {
 public:
  static SftpServer* get() { return instance; }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "SFTP peer tests need root (sshd runs as root)";
    ASSERT_TRUE(server.start()) << server.error();
    knownHosts = server.dir() + "/client_known_hosts";
    handler = NewSFTP(options());
  }
  void TearDown() override {
    handler.reset();
    server.destroy();
  }
  SFTPOptions options(const std::string& known = "") const {
    SFTPOptions o;
    o.knownHostsFile = known.empty() ? knownHosts : known;
    o.connectTimeout = std::chrono::seconds(5);
    o.ioTimeout = std::chrono::seconds(20);
    return o;
  }
  // An endpoint whose base is a new, empty folder owned by the test user.
  Endpoint fresh() {
    std::string dir = server.get("SFTP_ROOT") + "/t" + std::to_string(++counter);
    fs::create_directories(dir);
    chownToUser(dir);
    Endpoint ep;
    ep.Protocol = "sftp";
    ep.Host = "127.0.0.1";
    ep.Port = server.port();
    ep.User = server.get("SFTP_USER");
    ep.Pass = server.get("SFTP_PASS");
    ep.Path = dir;
    return ep;
  }
  void chownToUser(const std::string& path) {
    std::string cmd = "chown -R " + server.get("SFTP_USER") + " " + path;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // The processes below the listening sshd: those of every session it serves.
  std::set<int> sessionProcesses() const {
    std::map<int, std::vector<int>> children;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      std::string stat = peers::readText((entry.path() / "stat").string());
      auto close = stat.rfind(')');  // the command name may hold blanks and parentheses
      if (close == std::string::npos) continue;
      int pid = 0, parent = 0;
      char state = 0;
      if (std::sscanf(stat.c_str(), "%d", &pid) != 1 ||
          std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2)
        continue;
      children[parent].push_back(pid);
    }
    std::set<int> out;
    std::vector<int> todo{std::stoi(peers::readText(server.dir() + "/sshd.pid"))};
    while (!todo.empty()) {
      int pid = todo.back();
      todo.pop_back();
      for (int child : children[pid])
        if (out.insert(child).second) todo.push_back(child);
    }
    return out;
  }

  static inline SftpServer* instance = nullptr;
  peers::PeerServer server{"sftp-server.sh"};
  std::string knownHosts;
  std::shared_ptr<Handler> handler;
  std::atomic<int> counter{0};
};

[[maybe_unused]] auto* const kEnv = [] {
  SftpServer::instance = new SftpServer;
  return ::testing::AddGlobalTestEnvironment(SftpServer::instance);
}();

ContractTarget contractTarget() {
  return ContractTarget{.name = "sftp",
                        .handler = [] { return SftpServer::get()->handler; },
                        .fresh = [] { return SftpServer::get()->fresh(); },
                        // The base's failed listing marks it incomplete (as the local
                        // handler does), which keeps a mirror from deleting.
                        .missingBaseListing = ContractTarget::MissingBase::Incomplete,
                        .wrongPassword = peers::wrongPassword<Endpoint>,
                        .refused = peers::refusingPort<Endpoint>};
}

INSTANTIATE_TEST_SUITE_P(Sftp, HandlerContract, ::testing::Values(contractTarget()),
                         ContractTarget::testName);
INSTANTIATE_TEST_SUITE_P(Sftp, MirrorFromPeer, ::testing::Values(contractTarget()),
                         ContractTarget::testName);

class SftpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = SftpServer::get();
    ep_ = env_->fresh();
    sftp_ = std::make_shared<SFTP>(env_->options());
  }
  std::string text(const base::Status& s) { return s ? "<ok>" : s.error().message(); }
  base::Status put(const std::string& rel, const std::string& content) {
    base::StringReader src(content);
    return sftp_->WriteFile(ctx_, ep_, rel, src, static_cast<std::int64_t>(content.size()));
  }

  SftpServer* env_ = nullptr;
  Endpoint ep_;
  std::shared_ptr<SFTP> sftp_;
  base::Context ctx_ = base::Context::background();
};

Endpoint account(std::string host, int port, std::string user = "", std::string pass = "") {
  Endpoint ep;
  ep.Host = std::move(host);
  ep.Port = port;
  ep.User = std::move(user);
  ep.Pass = std::move(pass);
  return ep;
}

TEST(SftpNames, KeysAddressesAndJoins) {
  Endpoint a = account("h", 0, "u", "p");
  Endpoint b = a;
  b.Port = 22;
  EXPECT_EQ(sftpConnKey(a), sftpConnKey(b));
  EXPECT_TRUE(sftpConnKey(a).starts_with("u@h:22#"));
  Endpoint wrong = a;
  wrong.Pass = "q";
  EXPECT_NE(sftpConnKey(a), sftpConnKey(wrong));
  Endpoint key = a;
  key.AuthMethod = "ssh_key";
  EXPECT_NE(sftpConnKey(a), sftpConnKey(key));

  EXPECT_EQ(sftpAddress(account("fe80::1", 2222)), "[fe80::1]:2222");
  EXPECT_EQ(sftpAddress(account("example.org", 0)), "example.org:22");

  struct Case {
    std::string base, rel, want;
  };
  for (const Case& c : std::initializer_list<Case>{{"/data", "a/b.txt", "/data/a/b.txt"},
                                                   {"/data/", "a//b/./c", "/data/a/b/c"},
                                                   {"/data", "", "/data"},
                                                   {"/data", "sub/../x", "/data/x"},
                                                   {"/data", "/abs", "/data/abs"},
                                                   {"", "x", "x"}}) {
    EXPECT_EQ(sftpJoin(c.base, c.rel).value_or("<error>"), c.want) << c.base << " + " << c.rel;
  }
  for (std::string bad : {"..", "../x", "a/../../x"})
    EXPECT_FALSE(sftpJoin("/data", bad).has_value()) << bad;
}

TEST_F(SftpTest, SessionsAreCachedPerAccountAndCredentials) {
  ASSERT_TRUE(sftp_->TestConnection(ctx_, ep_)) << "first dial";
  Endpoint same = ep_;
  same.Port = env_->server.port();
  ASSERT_TRUE(put("a.txt", "x"));
  ASSERT_TRUE(sftp_->TestConnection(ctx_, same));
  EXPECT_EQ(sftp_->dials(), 1u);

  Endpoint bad = ep_;
  bad.Pass = "not-the-password";
  auto refused = sftp_->TestConnection(ctx_, bad);
  ASSERT_FALSE(refused);
  std::string msg = refused.error().message();
  EXPECT_TRUE(msg.starts_with("SSH dial 127.0.0.1:" + std::to_string(ep_.Port) +
                              ": ssh: handshake failed: unable to authenticate"))
      << msg;
  // The good session stays usable and is still the only one.
  EXPECT_TRUE(sftp_->TestConnection(ctx_, ep_));
  EXPECT_EQ(sftp_->cachedSessions(), 1u);
}

TEST_F(SftpTest, KeyLoginAndAuthChoice) {
  Endpoint key = ep_;
  key.Pass.clear();
  key.AuthMethod = "ssh_key";
  key.SSHKey = peers::readText(env_->server.get("SFTP_KEY"));
  EXPECT_EQ(text(sftp_->TestConnection(ctx_, key)), "<ok>");

  Endpoint rsa = key;
  rsa.SSHKey = peers::readText(env_->server.get("SFTP_RSA_KEY"));
  rsa.SSHPassphrase = env_->server.get("SFTP_RSA_PASS");
  EXPECT_EQ(text(sftp_->TestConnection(ctx_, rsa)), "<ok>");
  rsa.SSHPassphrase = "wrong";
  EXPECT_TRUE(text(sftp_->TestConnection(ctx_, rsa)).starts_with("parse SSH private key: "));

  Endpoint fallback = ep_;
  fallback.AuthMethod = "ssh_key";
  EXPECT_EQ(text(sftp_->TestConnection(ctx_, fallback)), "<ok>");
  fallback.Pass.clear();
  EXPECT_EQ(text(sftp_->TestConnection(ctx_, fallback)),
            "no authentication method provided (password or SSH key required)");

  Endpoint noHost = ep_;
  noHost.Host.clear();
  EXPECT_EQ(text(sftp_->TestConnection(ctx_, noHost)), "SFTP host is required");
  Endpoint noUser = ep_;
  noUser.User.clear();
  EXPECT_EQ(text(sftp_->TestConnection(ctx_, noUser)), "SFTP username is required");
}

TEST_F(SftpTest, HostKeyIsRecordedOnFirstUseAndAChangedKeyFails) {
  std::string file = env_->server.dir() + "/tofu/" + std::to_string(::getpid()) + "/known_hosts";
  auto first = std::make_shared<SFTP>(env_->options(file));
  ASSERT_EQ(text(first->TestConnection(ctx_, ep_)), "<ok>");
  struct stat st {};
  ASSERT_EQ(::stat(fs::path(file).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "a folder made for the list is owner-only";
  std::string recorded = peers::readText(file);
  EXPECT_NE(recorded.find("[127.0.0.1]:" + std::to_string(ep_.Port) + " ssh-ed25519 "),
            std::string::npos)
      << recorded;
  // The recorded key is accepted again by a new handler.
  EXPECT_EQ(text(std::make_shared<SFTP>(env_->options(file))->TestConnection(ctx_, ep_)), "<ok>");

  // Another key recorded for this host and port: the server's key counts as changed.
  std::string other = peers::readText(env_->server.get("SFTP_OTHER_HOSTKEY"));
  std::string forged = env_->server.dir() + "/forged_known_hosts";
  std::ofstream(forged) << "[127.0.0.1]:" << ep_.Port << " " << other;
  auto checked = std::make_shared<SFTP>(env_->options(forged));
  std::string msg = text(checked->TestConnection(ctx_, ep_));
  EXPECT_TRUE(msg.starts_with("SSH dial 127.0.0.1:" + std::to_string(ep_.Port) +
                              ": ssh: handshake failed: host key mismatch"))
      << msg;
  EXPECT_EQ(peers::readText(forged).find("\n[127.0.0.1]"), std::string::npos)
      << "a mismatching key must not be recorded";
}

TEST_F(SftpTest, UnreachableServerGivesTheDialError) {
  Endpoint closed = ep_;
  closed.Port = peers::freePort();
  // The classifying words once, not followed by libssh's "Connection refused" again.
  EXPECT_EQ(text(sftp_->TestConnection(ctx_, closed)),
            "SSH dial 127.0.0.1:" + std::to_string(closed.Port) + ": connection refused");
}

TEST_F(SftpTest, TestConnectionChecksTheBase) {
  Endpoint missing = ep_;
  missing.Path = ep_.Path + "/nope";
  std::string msg = text(sftp_->TestConnection(ctx_, missing));
  EXPECT_TRUE(msg.starts_with("path " + base::quote(missing.Path) + ": file does not exist"))
      << msg;
  ASSERT_TRUE(put("file.txt", "x"));
  Endpoint file = ep_;
  file.Path = ep_.Path + "/file.txt";
  EXPECT_EQ(text(sftp_->TestConnection(ctx_, file)),
            "path " + base::quote(file.Path) + " is not a directory");
}

// A mistyped path is a missing path to the engine, never an unreachable server.
TEST_F(SftpTest, MissingPathsClassifyAsNotFound) {
  Endpoint missing = ep_;
  missing.Path = ep_.Path + "/mistyped";
  auto test = sftp_->TestConnection(ctx_, missing);
  ASSERT_FALSE(test);
  EXPECT_EQ(transfer::PreflightCode("src", test.error()), "SRC_PATH_NOT_FOUND")
      << test.error().message();
  EXPECT_EQ(transfer::PreflightCode("dst", test.error()), "DST_PATH_NOT_FOUND");
  auto read = sftp_->ReadFile(ctx_, ep_, "mistyped.txt");
  ASSERT_FALSE(read);
  EXPECT_EQ(transfer::ClassifyError(read.error()).Title, "Path Not Found")
      << read.error().message();
  EXPECT_EQ(transfer::ClassifyFileError(read.error().message()), "File Not Found");
}

TEST_F(SftpTest, DeadCachedSessionIsRedialled) {
  ASSERT_TRUE(put("before.txt", "1"));
  env_->server.stop();
  ASSERT_TRUE(env_->server.start()) << env_->server.error();
  EXPECT_EQ(text(put("after.txt", "2")), "<ok>");
  EXPECT_EQ(sftp_->dials(), 2u);
  EXPECT_EQ(sftp_->cachedSessions(), 1u);
}

TEST_F(SftpTest, ListingTrimsTheBaseAndSkipsUnreadableFolders) {
  ASSERT_TRUE(put("a/b.txt", "bb"));
  ASSERT_TRUE(put("locked/hidden.txt", "h"));
  ::chown((ep_.Path + "/locked").c_str(), 0, 0);
  ::chmod((ep_.Path + "/locked").c_str(), 0700);
  for (std::string base : {ep_.Path, ep_.Path + "/"}) {
    Endpoint ep = ep_;
    ep.Path = base;
    auto l = sftp_->ListFiles(ctx_, ep);
    ASSERT_TRUE(l) << l.error().message();
    ASSERT_EQ(l->files.size(), 1u) << base;
    EXPECT_EQ(l->files[0].Path, "a/b.txt");
    EXPECT_EQ(l->files[0].Size, 2);
    EXPECT_FALSE(l->complete) << "a skipped folder makes the listing incomplete";
  }
  Endpoint missing = ep_;
  missing.Path = ep_.Path + "/none";
  auto empty = sftp_->ListFiles(ctx_, missing);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->files.empty());
  EXPECT_FALSE(empty->complete);
}

// A name with a line break, which any client can give a file here, is skipped by the scan as
// an unsafe path: it never reaches a destination, where an FTP server would read a command in it.
TEST_F(SftpTest, NamesWithLineBreaksAreSkippedAsUnsafe) {
  ASSERT_TRUE(put("ok.txt", "ok"));
  ASSERT_TRUE(put("line\nbreak.txt", "n"));
  ASSERT_TRUE(put("w\r\nDELE victim.txt/in.txt", "d"));
  transfer::testing::MirrorJob job(env_->handler);
  auto out = job.run(ep_, {});
  EXPECT_EQ(out.state, "COMPLETED") << out.code << " " << out.message;
  EXPECT_EQ(out.left, std::vector<std::string>{"ok.txt"});
  EXPECT_EQ(out.skipped,
            (std::map<std::string, std::string>{{"line\nbreak.txt", "unsafe path"},
                                                {"w\r\nDELE victim.txt/in.txt", "unsafe path"}}));
}

// A reader follows a link, so the listing gives a link to a file its target's size; links to
// folders and broken links are not descended and say why.
TEST_F(SftpTest, LinksAreListedByTheirTargets) {
  const std::string content(5000, 'L');
  ASSERT_TRUE(put("real.txt", content));
  ASSERT_TRUE(put("dir/inner.txt", "i"));
  ASSERT_EQ(::symlink("real.txt", (ep_.Path + "/to-file").c_str()), 0);
  ASSERT_EQ(::symlink("dir", (ep_.Path + "/to-dir").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (ep_.Path + "/broken").c_str()), 0);
  auto l = sftp_->ListFiles(ctx_, ep_);
  ASSERT_TRUE(l) << l.error().message();
  std::map<std::string, std::int64_t> files;
  for (const auto& f : l->files)
    files[f.Path] = f.Size;
  EXPECT_EQ(files, (std::map<std::string, std::int64_t>{
                       {"dir/inner.txt", 1}, {"real.txt", 5000}, {"to-file", 5000}}));
  std::map<std::string, std::string> skipped;
  for (const auto& s : l->skipped)
    skipped[s.Path] = s.Reason;
  EXPECT_EQ(skipped, (std::map<std::string, std::string>{{"broken", "not a regular file"},
                                                         {"to-dir", "not a regular file"}}));
}

TEST_F(SftpTest, CancellingStopsTheWalk) {
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(put("d" + std::to_string(i) + "/f.txt", "x"));
  auto [ctx, cancel] = base::withCancel(ctx_);
  std::jthread canceller([&, c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    c();
  });
  auto during = sftp_->ListFiles(ctx, ep_);
  canceller.join();
  if (during) GTEST_SKIP() << "the walk finished before the cancel";
  EXPECT_EQ(during.error().message(), "context canceled");
  auto after = sftp_->ListFiles(ctx, ep_);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "context canceled");
}

TEST_F(SftpTest, OffsetReadsAcrossTheReadAheadWindow) {
  constexpr std::size_t kSize = (3u << 20) + 12345;
  PatternReader src(kSize);
  ASSERT_TRUE(sftp_->WriteFile(ctx_, ep_, "big.bin", src, kSize));
  EXPECT_EQ(sftp_->FileSize(ctx_, ep_, "big.bin").value_or(-1), static_cast<std::int64_t>(kSize));
  for (std::size_t offset : {std::size_t{1}, std::size_t{65536}, std::size_t{2500000}, kSize}) {
    auto r = sftp_->ReadFileAt(ctx_, ep_, "big.bin", static_cast<std::int64_t>(offset));
    ASSERT_TRUE(r) << r.error().message();
    // Small reads exercise the partial-chunk path.
    std::vector<std::byte> buf(1000);
    std::size_t at = offset;
    for (;;) {
      auto n = (*r)->read(buf);
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) break;
      for (std::size_t i = 0; i < *n; ++i)
        ASSERT_EQ(buf[i], PatternReader::at(at + i)) << "offset " << offset << " byte " << at + i;
      at += *n;
    }
    EXPECT_EQ(at, kSize);
    EXPECT_TRUE((*r)->close());
  }
}

// The pattern's bytes [from, from + n) as they should land in a file.
std::string patternBytes(std::size_t from, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<char>(PatternReader::at(from + i));
  return out;
}

// Hands out the pattern from an offset in pieces of a fixed size, then fails after `failAt`
// bytes when that is set (a source that breaks mid-file).
class PieceReader : public base::Reader {
 public:
  PieceReader(std::size_t from, std::size_t n, std::size_t piece, std::size_t failAt = SIZE_MAX)
      : at_(from),
        end_(from + n),
        piece_(piece),
        failAt_(failAt == SIZE_MAX ? SIZE_MAX : from + failAt) {}
  base::Result<std::size_t> read(std::span<std::byte> buf) override {
    if (at_ >= failAt_) return base::fail("connection reset by the source");
    std::size_t n = std::min({buf.size(), piece_, end_ - at_, failAt_ - at_});
    for (std::size_t i = 0; i < n; ++i)
      buf[i] = PatternReader::at(at_ + i);
    at_ += n;
    return n;
  }

 private:
  std::size_t at_, end_, piece_, failAt_;
};

// Around the write request (64 KiB), the requests in flight (16 of them) and the copy buffer.
TEST_F(SftpTest, PipelinedWritesLandByteForByte) {
  constexpr std::size_t K = 64 * 1024, M = 1 << 20;
  struct Case {
    std::size_t size, piece;
  };
  for (const Case& c : std::initializer_list<Case>{{0, M},
                                                   {1, M},
                                                   {K - 1, M},
                                                   {K, M},
                                                   {K + 1, M},
                                                   {M - 1, M},
                                                   {M, M},
                                                   {M + 1, M},
                                                   {17 * K + 7, M},
                                                   {3 * M + 12345, M},
                                                   {M + K + 3, 1000},
                                                   {2 * M + 5, 3 * K + 1}}) {
    std::string name = "w" + std::to_string(c.size) + "-" + std::to_string(c.piece) + ".bin";
    PieceReader src(0, c.size, c.piece);
    ASSERT_EQ(text(sftp_->WriteFile(ctx_, ep_, name, src, static_cast<std::int64_t>(c.size))),
              "<ok>")
        << name;
    std::string got = peers::readText(ep_.Path + "/" + name);
    ASSERT_EQ(got.size(), c.size) << name;
    EXPECT_TRUE(got == patternBytes(0, c.size)) << name << " differs";
  }
}

// A resumed upload continues at the destination's size and leaves one whole file; an offset
// write inside a longer file keeps the bytes after it.
TEST_F(SftpTest, OffsetWritesContinueAFile) {
  constexpr std::size_t kSize = (2u << 20) + 4321;
  for (std::size_t offset : {std::size_t{1}, std::size_t{65536}, std::size_t{1048577}}) {
    std::string name = "resume-" + std::to_string(offset) + ".bin";
    std::ofstream(ep_.Path + "/" + name, std::ios::binary) << patternBytes(0, offset);
    env_->chownToUser(ep_.Path + "/" + name);
    PieceReader rest(offset, kSize - offset, 1 << 20);
    ASSERT_EQ(text(sftp_->WriteFileAt(ctx_, ep_, name, rest, static_cast<std::int64_t>(offset),
                                      static_cast<std::int64_t>(kSize))),
              "<ok>");
    EXPECT_TRUE(peers::readText(ep_.Path + "/" + name) == patternBytes(0, kSize)) << name;
  }
  std::ofstream(ep_.Path + "/inside.bin", std::ios::binary) << std::string(300000, 'x');
  env_->chownToUser(ep_.Path + "/inside.bin");
  PieceReader middle(1000, 200000, 1 << 20);
  ASSERT_TRUE(sftp_->WriteFileAt(ctx_, ep_, "inside.bin", middle, 1000, 300000));
  EXPECT_TRUE(peers::readText(ep_.Path + "/inside.bin") ==
              std::string(1000, 'x') + patternBytes(1000, 200000) + std::string(99000, 'x'));
}

// A source that breaks mid-file leaves exactly the bytes it gave: that size is where a resume
// starts, and continuing from it gives the whole file.
TEST_F(SftpTest, ABrokenSourceLeavesItsBytesAsTheResumePoint) {
  constexpr std::size_t kSize = 3u << 20;
  for (std::size_t failAt : {std::size_t{65536 * 3 + 17}, std::size_t{(1u << 20) + 5}}) {
    std::string name = "broken-" + std::to_string(failAt) + ".bin";
    PieceReader src(0, kSize, 1 << 20, failAt);
    auto st = sftp_->WriteFile(ctx_, ep_, name, src, kSize);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("connection reset by the source"), std::string::npos)
        << st.error().message();
    auto size = sftp_->FileSize(ctx_, ep_, name);
    ASSERT_EQ(size.value_or(-1), static_cast<std::int64_t>(failAt)) << name;
    PieceReader rest(failAt, kSize - failAt, 1 << 20);
    ASSERT_TRUE(sftp_->WriteFileAt(ctx_, ep_, name, rest, *size, kSize));
    EXPECT_TRUE(peers::readText(ep_.Path + "/" + name) == patternBytes(0, kSize)) << name;
  }
}

// A destination that fills up mid-file: the write fails, and what stays is a true prefix of the
// file, so the size a resume starts from never covers missing bytes.
TEST_F(SftpTest, AFullDestinationLeavesATruePrefix) {
  std::string dir = ep_.Path + "/full";
  fs::create_directories(dir);
  std::string mount = "mount -t tmpfs -o size=1m tmpfs " + dir + " 2>/dev/null";
  if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "cannot mount a small tmpfs here";
  struct Unmount {
    std::string dir;
    ~Unmount() { (void)std::system(("umount -l " + dir).c_str()); }
  } unmount{dir};
  env_->chownToUser(dir);
  constexpr std::size_t kSize = 3u << 20;
  PieceReader src(0, kSize, 1 << 20);
  auto st = sftp_->WriteFile(ctx_, ep_, "full/f.bin", src, kSize);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("write ")) << st.error().message();
  auto size = sftp_->FileSize(ctx_, ep_, "full/f.bin");
  ASSERT_TRUE(size);
  EXPECT_GT(*size, 0);
  EXPECT_LT(*size, static_cast<std::int64_t>(kSize));
  std::string got = peers::readText(dir + "/f.bin");
  ASSERT_EQ(got.size(), static_cast<std::size_t>(*size));
  EXPECT_TRUE(got == patternBytes(0, got.size()));
  // The session is still good for the next file.
  EXPECT_EQ(text(put("after.txt", "ok")), "<ok>");
}

// Around the read request (64 KiB) and the batch fetched ahead (4 MiB), whole and from offsets.
TEST_F(SftpTest, ReadsAheadLandByteForByte) {
  constexpr std::size_t K = 64 * 1024, B = 4u << 20;
  struct Case {
    std::size_t size, offset;
  };
  for (const Case& c : std::initializer_list<Case>{{0, 0},
                                                   {1, 0},
                                                   {K - 1, 0},
                                                   {K + 1, 0},
                                                   {B - 1, 0},
                                                   {B, 0},
                                                   {B + 1, 0},
                                                   {2 * B + K + 5, 0},
                                                   {2 * B + 3, B - 1},
                                                   {2 * B + 3, K + 1},
                                                   {B + 10, B + 10}}) {
    std::string name = "r" + std::to_string(c.size) + ".bin";
    std::ofstream(ep_.Path + "/" + name, std::ios::binary) << patternBytes(0, c.size);
    auto r = sftp_->ReadFileAt(ctx_, ep_, name, static_cast<std::int64_t>(c.offset));
    ASSERT_TRUE(r) << r.error().message();
    auto got = base::readAll(**r);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE((*r)->close());
    ASSERT_EQ(got->size(), c.size - c.offset) << name << " from " << c.offset;
    EXPECT_TRUE(*got == patternBytes(c.offset, c.size - c.offset)) << name << " differs";
  }
}

// A session that goes away mid-file: the reader gave only true bytes, and reading on from
// their count gives the rest exactly.
TEST_F(SftpTest, AReadCutMidFileResumesAtTheBytesDelivered) {
  constexpr std::size_t kSize = (10u << 20) + 777;
  std::ofstream(ep_.Path + "/cut.bin", std::ios::binary) << patternBytes(0, kSize);
  auto r = sftp_->ReadFile(ctx_, ep_, "cut.bin");
  ASSERT_TRUE(r) << r.error().message();
  std::string delivered;
  std::vector<std::byte> buf(1 << 20);
  bool cut = false;
  for (;;) {
    auto n = (*r)->read(buf);
    if (!n) break;
    ASSERT_GT(*n, 0u) << "the end came before the cut";
    delivered.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (!cut && delivered.size() >= (3u << 20)) {
      ASSERT_TRUE(sftp_->Close());
      cut = true;
    }
  }
  (void)(*r)->close();
  ASSERT_LT(delivered.size(), kSize);
  EXPECT_TRUE(delivered == patternBytes(0, delivered.size()));
  auto rest = sftp_->ReadFileAt(ctx_, ep_, "cut.bin", static_cast<std::int64_t>(delivered.size()));
  ASSERT_TRUE(rest) << rest.error().message();
  auto tail = base::readAll(**rest);
  ASSERT_TRUE(tail) << tail.error().message();
  EXPECT_TRUE(delivered + *tail == patternBytes(0, kSize));
}

TEST_F(SftpTest, ReadingFollowsAFileThatGrows) {
  ASSERT_TRUE(put("grow.txt", "first"));
  auto r = sftp_->ReadFile(ctx_, ep_, "grow.txt");
  ASSERT_TRUE(r) << r.error().message();
  std::ofstream(ep_.Path + "/grow.txt", std::ios::app) << "+more";
  EXPECT_EQ(base::readAll(**r).value_or("<error>"), "first+more");
  EXPECT_TRUE((*r)->close());

  // A file larger than what is fetched ahead grows after its first bytes were read.
  constexpr std::size_t kSize = (9u << 20) + 3;
  std::ofstream(ep_.Path + "/grow.bin", std::ios::binary) << patternBytes(0, kSize);
  auto big = sftp_->ReadFile(ctx_, ep_, "grow.bin");
  ASSERT_TRUE(big) << big.error().message();
  std::vector<std::byte> buf(1000);
  ASSERT_TRUE((*big)->read(buf));
  std::ofstream(ep_.Path + "/grow.bin", std::ios::app) << "+more";
  auto rest = base::readAll(**big);
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(rest->size() + 1000, kSize + 5);
  EXPECT_TRUE(rest->ends_with("+more"));
  EXPECT_TRUE((*big)->close());
}

TEST_F(SftpTest, ParallelWorkersShareTheHandler) {
  constexpr int kWorkers = 8;
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < kWorkers; ++w)
      workers.emplace_back([&, w] {
        std::string name = "w" + std::to_string(w) + "/f.bin";
        std::string content = base::randomBytes(300000 + static_cast<std::size_t>(w));
        base::StringReader src(content);
        if (!sftp_->WriteFile(ctx_, ep_, name, src, 0)) return;
        auto r = sftp_->ReadFile(ctx_, ep_, name);
        if (!r) return;
        auto back = base::readAll(**r);
        if (back && *back == content && (*r)->close()) ++ok;
      });
  }
  EXPECT_EQ(ok.load(), kWorkers);
  EXPECT_LE(sftp_->cachedSessions(), 4u);
}

TEST_F(SftpTest, ARefusedFurtherSessionSharesTheOpenOne) {
  // This port lets the account hold one session at a time.
  ep_.Port = std::stoi(env_->server.get("SFTP_ONE_LOGIN_PORT"));
  // Workers that all start at once on an empty cache: the refused ones share the one session.
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < 4; ++w)
      workers.emplace_back([&, w] {
        if (put("w" + std::to_string(w), "w")) ++ok;
      });
  }
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(sftp_->cachedSessions(), 1u);

  // An open stream keeps the one session busy, so the next calls want another.
  ASSERT_EQ(text(put("a.txt", "first")), "<ok>");
  auto reader = sftp_->ReadFile(ctx_, ep_, "a.txt");
  ASSERT_TRUE(reader) << reader.error().message();
  auto other = std::make_shared<SFTP>(env_->options());
  EXPECT_TRUE(text(other->TestConnection(ctx_, ep_)).starts_with("SFTP session: "))
      << "the server must refuse a second session";
  for (const char* name : {"b.txt", "c.txt"})
    EXPECT_EQ(text(put(name, name)), "<ok>") << name;
  auto back = base::readAll(**reader);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, "first");
  EXPECT_TRUE((*reader)->close());
  EXPECT_EQ(sftp_->dials(), 1u);
  EXPECT_EQ(sftp_->cachedSessions(), 1u);
}

TEST_F(SftpTest, CloseEndsOpenStreamsAndTheNextCallRedials) {
  ASSERT_TRUE(put("f.txt", std::string(200000, 'z')));
  auto r = sftp_->ReadFile(ctx_, ep_, "f.txt");
  ASSERT_TRUE(r);
  EXPECT_TRUE(sftp_->Close());
  EXPECT_EQ(sftp_->cachedSessions(), 0u);
  std::vector<std::byte> buf(1 << 20);
  auto n = (*r)->read(buf);
  EXPECT_FALSE(n.has_value()) << "a closed session cannot deliver the file";
  (void)(*r)->close();
  EXPECT_EQ(text(sftp_->TestConnection(ctx_, ep_)), "<ok>");
  EXPECT_EQ(sftp_->dials(), 2u);
}

// Whole jobs through the engine between this server and a local folder.
class SftpJobTest : public SftpTest {
 protected:
  void SetUp() override {
    SftpTest::SetUp();
    job_ = std::make_unique<transfer::testing::PeerJob>(
        std::vector<std::shared_ptr<Handler>>{sftp_, NewLocal()});
    local_.Protocol = "local";
    local_.Path = (job_->dir() / "local").string();
    fs::create_directories(local_.Path);
  }
  // Copies run at 1 MB/s until uncapped, so a test can act while one is part-way.
  void cap(std::int64_t mbps) { job_->engine().UpdateBandwidthConfig(4, mbps); }
  static std::int64_t sizeOf(const std::string& path) {
    std::error_code ec;
    auto n = fs::file_size(path, ec);
    return ec ? -1 : static_cast<std::int64_t>(n);
  }
  // The file's time moved ten seconds on: another version, as a listing sees it.
  static void touchLater(const std::string& path) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 10, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  std::unique_ptr<transfer::testing::PeerJob> job_;
  Endpoint local_;
};

// The server goes away in the middle of a file: the write fails and the destination cannot
// even be measured then, yet the row keeps the mark that the write began, so the resume (the
// server back) continues from the bytes the destination holds.
TEST_F(SftpJobTest, AServerStoppedMidFileLeavesTheWriteResumable) {
  constexpr std::int64_t kSize = 6 << 20;
  const std::string remote = ep_.Path + "/big.bin";
  std::ofstream(local_.Path + "/big.bin", std::ios::binary) << patternBytes(0, kSize);
  cap(1);
  auto id = job_->runAsync(job_->pair(local_, ep_, "copy"));
  ASSERT_TRUE(transfer::testing::eventually([&] { return sizeOf(remote) >= (1 << 20); }));
  env_->server.stop();
  job_->join();
  const std::int64_t had = sizeOf(remote);
  ASSERT_TRUE(env_->server.start()) << env_->server.error();
  ASSERT_GT(had, 0);
  ASSERT_LT(had, kSize);
  EXPECT_EQ(job_->job(id).state, "FAILED");
  auto rows = job_->files(id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, "FAILED");
  EXPECT_GT(rows[0].resumeOffset, 0) << "the mark that the write began";

  cap(0);
  auto resumed = job_->job(job_->resume(id));
  EXPECT_EQ(resumed.state, "COMPLETED") << resumed.errorMessage;
  EXPECT_EQ(resumed.totalBytes, kSize - had);
  EXPECT_EQ(resumed.doneBytes, kSize - had);
  EXPECT_TRUE(peers::readText(remote) == patternBytes(0, kSize)) << "the file differs";
}

// A move cancelled part-way, then its source rewritten with a new version of the same size:
// the resume copies the new version whole (never the old one's start with the new one's end)
// and only then deletes the source.
TEST_F(SftpJobTest, ASourceRewrittenBeforeTheResumeIsCopiedAgainFromZero) {
  constexpr std::int64_t kSize = 4 << 20;
  const std::string remote = ep_.Path + "/doc.bin";
  const std::string local = local_.Path + "/doc.bin";
  std::ofstream(remote, std::ios::binary) << patternBytes(0, kSize);
  env_->chownToUser(remote);
  cap(1);
  auto id = job_->runAsync(job_->pair(ep_, local_, "move"));
  ASSERT_TRUE(transfer::testing::eventually([&] { return sizeOf(local) >= (1 << 20); }));
  ASSERT_TRUE(job_->engine().CancelJob(id));
  job_->join();
  ASSERT_LT(sizeOf(local), kSize);

  std::ofstream(remote, std::ios::binary) << std::string(kSize, 'N');
  touchLater(remote);
  cap(0);
  auto resumed = job_->job(job_->resume(id));
  EXPECT_EQ(resumed.state, "COMPLETED") << resumed.errorMessage;
  EXPECT_EQ(resumed.totalBytes, kSize);
  EXPECT_TRUE(peers::readText(local) == std::string(kSize, 'N')) << "the copy is no one version";
  EXPECT_FALSE(fs::exists(remote));
}

// A move whose source is replaced by a rename while it is copied keeps the new version: the
// destination holds the version that was read, the row says the source changed, and a resume
// moves the new version.
TEST_F(SftpJobTest, AMoveKeepsASourceReplacedDuringTheCopy) {
  const std::string remote = ep_.Path + "/a.txt";
  std::ofstream(remote) << "version one";
  std::ofstream(ep_.Path + "/b.txt") << "bravo";
  bool replaced = false;
  auto hooked = std::make_shared<transfer::testing::HookedHandler>(
      "local", NewLocal(), [&](const std::string& path) {
        if (path != "a.txt" || replaced) return;
        replaced = true;
        std::ofstream(remote + ".new") << "version two";
        touchLater(remote + ".new");
        fs::rename(remote + ".new", remote);
      });
  job_ = std::make_unique<transfer::testing::PeerJob>(
      std::vector<std::shared_ptr<Handler>>{sftp_, hooked});
  local_.Path = (job_->dir() / "local").string();
  fs::create_directories(local_.Path);
  auto id = job_->run(job_->pair(ep_, local_, "move"));
  auto row = job_->job(id);
  EXPECT_EQ(row.state, "FAILED");
  EXPECT_EQ(row.errorCode, "PARTIAL_FAILURE");
  auto rows = job_->files(id);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].state, "FAILED");
  EXPECT_EQ(rows[0].errorMessage, "source changed during the copy; kept");
  EXPECT_EQ(rows[1].state, "DONE");
  EXPECT_EQ(peers::readText(remote), "version two");
  EXPECT_EQ(peers::readText(local_.Path + "/a.txt"), "version one");
  EXPECT_FALSE(fs::exists(ep_.Path + "/b.txt"));

  auto resumed = job_->job(job_->resume(id));
  EXPECT_EQ(resumed.state, "COMPLETED") << resumed.errorMessage;
  EXPECT_EQ(peers::readText(local_.Path + "/a.txt"), "version two");
  EXPECT_FALSE(fs::exists(remote));
}

// Sessions stopped (SIGSTOP) the way a hung server stops answering: their TCP connections
// stay open and the kernel still takes bytes, but no answer comes. Let go on destruction.
class StoppedSessions {
 public:
  ~StoppedSessions() { resume(); }
  // Stops the sessions that are not in `before`; false when there is none.
  bool stop(const std::set<int>& now, const std::set<int>& before) {
    std::lock_guard lock(mu_);
    for (int pid : now)
      if (!before.contains(pid) && ::kill(pid, SIGSTOP) == 0) stopped_.push_back(pid);
    at_ = SteadyClock::now();
    return !stopped_.empty();
  }
  void resume() {
    std::lock_guard lock(mu_);
    for (int pid : stopped_)
      ::kill(pid, SIGCONT);
    stopped_.clear();
  }
  SteadyClock::time_point at() {
    std::lock_guard lock(mu_);
    return at_;
  }

 private:
  std::mutex mu_;
  std::vector<int> stopped_;
  SteadyClock::time_point at_;
};

// Runs op on a task of its own. When it has not ended within `within`, the stopped sessions are
// let go, so that a call that would wait for ever returns and the test fails instead of hanging.
template <typename Op>
auto endsWithin(SteadyClock::duration within, StoppedSessions& stopped, Op op) {
  auto task = std::async(std::launch::async, std::move(op));
  bool ended = task.wait_for(within) == std::future_status::ready;
  if (!ended) stopped.resume();
  return std::pair{ended, task.get()};
}

// Hands out the bytes of another reader and calls fn once `at` of them have gone.
class CallingReader : public base::Reader {
 public:
  CallingReader(base::Reader& inner, std::size_t at, std::function<void()> fn)
      : inner_(inner), at_(at), fn_(std::move(fn)) {}
  base::Result<std::size_t> read(std::span<std::byte> buf) override {
    if (fn_ && given_ >= at_) std::exchange(fn_, nullptr)();
    auto n = inner_.read(buf);
    if (n) given_ += *n;
    return n;
  }

 private:
  base::Reader& inner_;
  std::size_t at_;
  std::function<void()> fn_;
  std::size_t given_ = 0;
};

constexpr auto kIoLimit = 2s;
constexpr std::size_t kStallFileSize = 16u << 20;

// A server that stops answering mid-file: the read or the write fails with "i/o timeout" once
// nothing came back for the i/o limit (lowered here from the product's 60 s), a time-out to
// the engine, and the next call dials a new session.
TEST_F(SftpTest, AServerThatStopsAnsweringMidFileFailsTheCallWithIoTimeout) {
  std::ofstream(ep_.Path + "/source.bin", std::ios::binary) << patternBytes(0, kStallFileSize);
  SFTPOptions o = env_->options();
  o.ioTimeout = kIoLimit;
  struct Case {
    const char* name;
    std::function<base::Status(SFTP&, const std::function<void()>&)> run;
    std::string want;
  };
  const std::vector<Case> cases{
      {"write",
       [&](SFTP& h, const std::function<void()>& stopServer) {
         PatternReader pattern(kStallFileSize);
         CallingReader src(pattern, 3u << 20, stopServer);
         return h.WriteFile(ctx_, ep_, "stalled.bin", src, kStallFileSize);
       },
       "write " + base::quote(ep_.Path + "/stalled.bin") + ": i/o timeout"},
      {"read",
       [&](SFTP& h, const std::function<void()>& stopServer) -> base::Status {
         auto r = h.ReadFile(ctx_, ep_, "source.bin");
         if (!r) return std::unexpected(r.error());
         std::vector<std::byte> buf(1 << 20);
         VN_TRY((*r)->read(buf));
         stopServer();
         for (;;) {
           auto n = (*r)->read(buf);
           if (!n) return std::unexpected(n.error());
           if (*n == 0) return {};
         }
       },
       "i/o timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = std::make_shared<SFTP>(o);
    auto before = env_->sessionProcesses();
    ASSERT_EQ(text(h->TestConnection(ctx_, ep_)), "<ok>");
    StoppedSessions stopped;
    auto stopServer = [&] { ASSERT_TRUE(stopped.stop(env_->sessionProcesses(), before)); };
    auto [ended, st] = endsWithin(kIoLimit + 20s, stopped, [&] { return c.run(*h, stopServer); });
    ASSERT_TRUE(ended) << "the call waited on after the server stopped answering";
    EXPECT_LT(SteadyClock::now() - stopped.at(), kIoLimit + 3s);
    EXPECT_EQ(text(st), c.want);
    EXPECT_EQ(transfer::ClassifyFileError(text(st)), "Timeout");
    stopped.resume();
    EXPECT_EQ(text(h->TestConnection(ctx_, ep_)), "<ok>") << "a new session after the stall";
    EXPECT_EQ(h->dials(), 2u);
  }
}

// Through the engine, either way: a job whose SFTP side stops answering mid-file ends FAILED
// with its code, and the file's row keeps the time-out.
TEST_F(SftpTest, AJobWhosePeerStopsAnsweringMidFileEndsWithItsCode) {
  for (bool toSftp : {true, false}) {
    SCOPED_TRACE(toSftp ? "local to SFTP" : "SFTP to local");
    SFTPOptions o = env_->options();
    o.ioTimeout = kIoLimit;
    transfer::testing::MirrorJob job(std::make_shared<SFTP>(o));
    // 4 s for the file: long enough to stop the server part-way.
    job.config().MaxBandwidthMBps = 4;
    Endpoint remote = env_->fresh();
    Endpoint local;
    local.Protocol = "local";
    local.Path = (job.dir() / "local").string();
    fs::create_directories(local.Path);
    const Endpoint& src = toSftp ? local : remote;
    const Endpoint& dst = toSftp ? remote : local;
    std::ofstream(src.Path + "/big.bin", std::ios::binary) << patternBytes(0, kStallFileSize);
    env_->chownToUser(remote.Path);
    auto pair =
        job.addPair(job.addConnection(src), src.Path, job.addConnection(dst), dst.Path, "copy");
    auto before = env_->sessionProcesses();
    StoppedSessions stopped;
    auto run = std::async(std::launch::async,
                          [&] { return job.engine()->RunJob(base::Context::background(), pair); });
    // Until a part of the file has arrived.
    auto deadline = SteadyClock::now() + 20s;
    std::error_code ec;
    while (fs::file_size(dst.Path + "/big.bin", ec) < (1u << 20) || ec) {
      ASSERT_LT(SteadyClock::now(), deadline) << "the copy did not begin";
      ASSERT_EQ(run.wait_for(5ms), std::future_status::timeout)
          << "the job ended before its peer stopped: "
          << job.outcome(run.get().value_or("")).message;
    }
    ASSERT_TRUE(stopped.stop(env_->sessionProcesses(), before));
    auto [ended, id] = endsWithin(20s, stopped, [&] { return run.get(); });
    ASSERT_TRUE(ended) << "the job stayed RUNNING after its peer stopped answering";
    ASSERT_TRUE(id) << id.error().message();
    auto out = job.outcome(*id);
    EXPECT_EQ(out.state, "FAILED") << out.message;
    EXPECT_EQ(out.code, "ALL_FILES_FAILED") << out.message;
    std::string fileError;
    ASSERT_TRUE(job.db()->queryOne(base::Context::background(),
                                   "SELECT COALESCE(error_message, '') FROM job_files "
                                   "WHERE job_id = ?",
                                   {*id}, [&](const database::Row& r) {
                                     fileError = r.getText(0);
                                     return base::Status{};
                                   }));
    EXPECT_NE(fileError.find("i/o timeout"), std::string::npos) << fileError;
    EXPECT_EQ(transfer::ClassifyFileError(fileError), "Timeout") << fileError;
  }
}

// A server that accepts connections and never speaks: every wait for a session slot and every
// dial ends with the caller's context, and none starts once that context has ended.

// Room for a loaded machine (the sanitizer build, other tests); far below what a wait that
// ignores its context costs (a whole dial of 10 s or more).
constexpr auto kSlack = 2s;

Endpoint silentAccount(int port) {
  Endpoint ep;
  ep.Protocol = "sftp";
  ep.Host = "127.0.0.1";
  ep.Port = port;
  ep.User = "someone";
  ep.Pass = "secret";
  ep.Path = "/";
  return ep;
}

std::string dialFailure(const Endpoint& ep, const std::string& why) {
  return "SSH dial " + sftpAddress(ep) + ": " + why;
}

class SftpSilentServer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(silent_.ok()); }

  peers::SilentServer silent_;
  Endpoint ep_ = silentAccount(silent_.port());
  // The product's limits: 10 s for a dial, 4 sessions per account.
  std::shared_ptr<SFTP> sftp_ = std::make_shared<SFTP>(SFTPOptions{.knownHostsFile = "/dev/null"});
};

// Callers on one account hold all four session slots with dials that may take the full
// connect limit; a health probe with 5 s still ends in 5 s, and cancelling the others ends
// their dials and slot waits at once, without a dial more.
TEST_F(SftpSilentServer, SlotWaitsAndDialsEndWithTheCallersContext) {
  auto [longCtx, cancelLong] = base::withCancel(base::Context::background());
  struct Outcome {
    std::string error;
    SteadyClock::time_point ended;
  };
  std::vector<Outcome> longOnes(8);
  std::vector<std::jthread> callers;
  for (auto& out : longOnes)
    callers.emplace_back([&, ctx = longCtx] {
      auto st = sftp_->TestConnection(ctx, ep_);
      out.error = st ? "<ok>" : st.error().message();
      out.ended = SteadyClock::now();
    });
  ASSERT_TRUE(silent_.waitAccepted(4, 5s)) << "four dials hold the slots";

  auto began = SteadyClock::now();
  auto [probeCtx, release] = base::withTimeout(base::Context::background(), 5s);
  auto probe = sftp_->TestConnection(probeCtx, ep_);
  auto probed = SteadyClock::now() - began;
  release();
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().message(), dialFailure(ep_, "context deadline exceeded"));
  EXPECT_EQ(transfer::ClassifyError(probe.error()).Title, "Connection Timed Out");
  EXPECT_LT(probed, 5s + kSlack) << "the probe's 5 s hold while others dial";

  auto cancelled = SteadyClock::now();
  cancelLong();
  callers.clear();
  for (const auto& out : longOnes) {
    EXPECT_EQ(out.error, dialFailure(ep_, "context canceled"));
    EXPECT_LT(out.ended - cancelled, 3s) << "a cancelled dial or slot wait ends at once";
  }
  EXPECT_EQ(silent_.accepted(), 4) << "no dial beyond the four slots, none after the cancel";
}

// Without a deadline of the caller's, the connect limit bounds the whole dial; the time-out
// reads as one to the engine, as FTP's and WebDAV's do.
TEST_F(SftpSilentServer, TheConnectLimitEndsADialAsATimeOut) {
  SFTPOptions o{.knownHostsFile = "/dev/null"};
  o.connectTimeout = 1s;
  SFTP quick(o);
  auto began = SteadyClock::now();
  auto st = quick.TestConnection(base::Context::background(), ep_);
  EXPECT_LT(SteadyClock::now() - began, 1s + kSlack);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), dialFailure(ep_, "connection timed out"));
  EXPECT_EQ(transfer::ClassifyError(st.error()).Code, "TIMEOUT");
}

// Twenty pairs scheduled on one silent server: the scheduler tests both sides of each pair
// under its 5-second limits, so every pair's check ends within 10 s; stopping the scheduler
// while checks dial ends them within 3 s and starts no further dial.
TEST_F(SftpSilentServer, ScheduledChecksEndInTimeAndStopIsPrompt) {
  scheduler::testing::LogCapture logs;
  transfer::testing::MirrorJob job(sftp_);
  constexpr int kPairs = 20;
  for (int i = 0; i < kPairs; ++i)
    job.addPair(job.addConnection(ep_), "/", job.addConnection(ep_), "/", "copy");
  ASSERT_TRUE(job.db()->exec(base::Context::background(),
                             "UPDATE transfer_pairs SET schedule = '* * * * *', "
                             "schedule_enabled = 1",
                             {}));
  // 2026-03-02 09:59:30 UTC.
  auto clock = std::make_shared<scheduler::testing::FakeClock>(
      base::SysTime{std::chrono::seconds{1772445570}});
  auto sched = scheduler::New(job.db(), job.engine(), clock);
  sched->Start();
  struct StopAtExit {
    std::shared_ptr<scheduler::Scheduler> s;
    bool stopped = false;
    ~StopAtExit() {
      if (!stopped) s->Stop();
    }
  } atExit{sched};
  ASSERT_TRUE(clock->waitIdle());

  const std::string kSkipped = "Scheduler: skipping \u2014 connection unreachable";
  auto ticked = SteadyClock::now();
  clock->advance(30s);  // 10:00
  auto checked = [&] { return logs.with(kSkipped).size() >= kPairs; };
  while (!checked() && SteadyClock::now() - ticked < 10s + kSlack)
    (void)logs.waitFor(kSkipped, kPairs);
  auto tookAll = SteadyClock::now() - ticked;
  ASSERT_TRUE(checked()) << logs.with(kSkipped).size() << " pairs checked";
  EXPECT_LT(tookAll, 10s + kSlack) << "every pair's two checks of 5 s";
  for (const auto& w : logs.with(kSkipped)) {
    EXPECT_EQ(w.value("src", ""), dialFailure(ep_, "context deadline exceeded")) << w.dump();
    EXPECT_EQ(w.value("dst", ""), dialFailure(ep_, "context deadline exceeded")) << w.dump();
  }
  {
    auto [settle, release] = base::withTimeout(base::Context::background(), 10s);
    ASSERT_TRUE(sched->waitTicks(settle));
    release();
  }

  const int before = silent_.accepted();
  clock->advance(60s);  // 10:01
  ASSERT_TRUE(silent_.waitAccepted(before + 4, 5s)) << "the next minute's checks dial";
  auto stopping = SteadyClock::now();
  sched->Stop();
  atExit.stopped = true;
  EXPECT_LT(SteadyClock::now() - stopping, 3s);
  EXPECT_EQ(silent_.accepted(), before + 4) << "no dial starts once the scheduler stops";
}

}  // namespace
}  // namespace varnel::protocol
