#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "internal/base/random.hpp"
#include "internal/base/strings.hpp"
#include "internal/protocol/contract_test_suite.hpp"
#include "internal/protocol/peers/sftp_peer.hpp"
#include "internal/protocol/sftp.hpp"
#include "internal/protocol/sftp_wire.hpp"
#include "internal/testing/peer_skip.hpp"
#include "internal/testing/temp_dir.hpp"

namespace varnel::protocol {
namespace {

namespace fs = std::filesystem;
using namespace testing::sftppeer;
using testing::ContractTarget;
using testing::HandlerContract;
using testing::patternBytes;
using testing::PatternReader;

INSTANTIATE_TEST_SUITE_P(Sftp, HandlerContract, ::testing::Values(contractTarget()),
                         ContractTarget::testName);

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
  key.SSHKey = varnel::testing::readText(env_->server.get("SFTP_KEY"));
  EXPECT_EQ(text(sftp_->TestConnection(ctx_, key)), "<ok>");

  Endpoint rsa = key;
  rsa.SSHKey = varnel::testing::readText(env_->server.get("SFTP_RSA_KEY"));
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
  std::string recorded = varnel::testing::readText(file);
  EXPECT_NE(recorded.find("[127.0.0.1]:" + std::to_string(ep_.Port) + " ssh-ed25519 "),
            std::string::npos)
      << recorded;
  // The recorded key is accepted again by a new handler.
  EXPECT_EQ(text(std::make_shared<SFTP>(env_->options(file))->TestConnection(ctx_, ep_)), "<ok>");

  // Another key recorded for this host and port: the server's key counts as changed.
  std::string other = varnel::testing::readText(env_->server.get("SFTP_OTHER_HOSTKEY"));
  std::string forged = env_->server.dir() + "/forged_known_hosts";
  std::ofstream(forged) << "[127.0.0.1]:" << ep_.Port << " " << other;
  auto checked = std::make_shared<SFTP>(env_->options(forged));
  std::string msg = text(checked->TestConnection(ctx_, ep_));
  EXPECT_TRUE(msg.starts_with("SSH dial 127.0.0.1:" + std::to_string(ep_.Port) +
                              ": ssh: handshake failed: host key mismatch"))
      << msg;
  EXPECT_EQ(varnel::testing::readText(forged).find("\n[127.0.0.1]"), std::string::npos)
      << "a mismatching key must not be recorded";
}

TEST_F(SftpTest, UnreachableServerGivesTheDialError) {
  Endpoint closed = ep_;
  closed.Port = varnel::testing::freePort();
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
    std::string got = varnel::testing::readText(ep_.Path + "/" + name);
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
    EXPECT_TRUE(varnel::testing::readText(ep_.Path + "/" + name) == patternBytes(0, kSize)) << name;
  }
  std::ofstream(ep_.Path + "/inside.bin", std::ios::binary) << std::string(300000, 'x');
  env_->chownToUser(ep_.Path + "/inside.bin");
  PieceReader middle(1000, 200000, 1 << 20);
  ASSERT_TRUE(sftp_->WriteFileAt(ctx_, ep_, "inside.bin", middle, 1000, 300000));
  EXPECT_TRUE(varnel::testing::readText(ep_.Path + "/inside.bin") ==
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
    EXPECT_TRUE(varnel::testing::readText(ep_.Path + "/" + name) == patternBytes(0, kSize)) << name;
  }
}

// A destination that fills up mid-file: the write fails, and what stays is a true prefix of the
// file, so the size a resume starts from never covers missing bytes.
TEST_F(SftpTest, AFullDestinationLeavesATruePrefix) {
  std::string dir = ep_.Path + "/full";
  fs::create_directories(dir);
  varnel::testing::SmallTmpfs full(dir);
  if (!full.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here";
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
  std::string got = varnel::testing::readText(dir + "/f.bin");
  ASSERT_EQ(got.size(), static_cast<std::size_t>(*size));
  EXPECT_TRUE(got == patternBytes(0, got.size()));
  // The session is still good for the next file.
  EXPECT_EQ(text(put("after.txt", "ok")), "<ok>");
}

// Around the read request (64 KiB), the window of requests in flight (4 MiB) and the answers a
// reader holds (8 MiB, beyond which a task fetches ahead), whole and from offsets.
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

// rclone's server answers no read with more than 32 KiB: every answer keeps its bytes, only
// the missing range is asked again, and once a short answer is seen the requests ask no more
// than the server gives, so a download takes about one request per answer plus one window.
TEST_F(SftpTest, ShortReadAnswersKeepTheirBytes) {
  const std::string shortPort = env_->server.get("SFTP_SHORT_PORT");
  if (shortPort.empty())
    VN_SKIP_FOR_WANT_OF_PEER("rclone is not installed: no server that answers short");
  constexpr std::size_t kAnswer = 32 * 1024, kWindow = 64;
  Endpoint ep = ep_;
  ep.Port = std::stoi(shortPort);
  // It serves the same folder as its root.
  ep.Path = "/" + fs::relative(ep_.Path, env_->server.get("SFTP_ROOT")).string();
  struct Case {
    std::size_t size, offset;
  };
  const std::initializer_list<Case> cases{
      {(8u << 20) + 12345, 0}, {(12u << 20) + 1, 777}, {100000, 3}};
  auto name = [](const Case& c) { return "short" + std::to_string(c.size) + ".bin"; };
  // All before the first read: the server keeps the folder's listing for a while.
  for (const Case& c : cases)
    std::ofstream(ep_.Path + "/" + name(c), std::ios::binary) << patternBytes(0, c.size);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " from " + std::to_string(c.offset));
    SFTP fresh(env_->options());  // nothing learned of the server yet
    const std::uint64_t before = sftpwire::readsSent();
    auto r = fresh.ReadFileAt(ctx_, ep, name(c), static_cast<std::int64_t>(c.offset));
    ASSERT_TRUE(r) << r.error().message();
    auto got = base::readAll(**r);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE((*r)->close());
    const std::uint64_t requests = sftpwire::readsSent() - before;
    ASSERT_EQ(got->size(), c.size - c.offset);
    EXPECT_TRUE(*got == patternBytes(c.offset, c.size - c.offset)) << "the download differs";
    EXPECT_LE(requests, (c.size - c.offset) / kAnswer + kWindow);
  }
}

// A session that goes away mid-file: the reader gave only true bytes, and reading on from
// their count gives the rest exactly.
TEST_F(SftpTest, AReadCutMidFileResumesAtTheBytesDelivered) {
  // Larger than the cut (3 MiB) and the answers a reader holds ahead (8 MiB) together, so that
  // the cut lands while the file is still being fetched.
  constexpr std::size_t kSize = (20u << 20) + 777;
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

// The hostile stand-in (tests/peers/hostile-sftp.py) cannot hold a call without end: reads it
// answers with no bytes fail as a bad message at once, and a folder whose listing never ends
// fails once the listing passes its bound (ReadDir reads a folder the same way), the memory
// held staying far below the machine's.
TEST_F(SftpTest, AHostileServerCannotHoldACallWithoutEnd) {
  Endpoint ep = ep_;
  ep.Port = std::stoi(env_->server.get("SFTP_HOSTILE_PORT"));
  ep.Path = "/hostile";
  struct Case {
    const char* name;
    std::function<base::Status(SFTP&)> run;
    std::string want;
  };
  const std::vector<Case> cases{
      {"reads answered with no bytes",
       [&](SFTP& h) -> base::Status {
         auto r = h.ReadFile(ctx_, ep, "zero.bin");
         if (!r) return std::unexpected(r.error());
         auto got = base::readAll(**r);
         if (!got) return std::unexpected(got.error());
         return base::failf("read {} bytes", got->size());
       },
       "bad message: a read answered with no bytes"},
      {"a listing without end",
       [&](SFTP& h) -> base::Status {
         Endpoint endless = ep;
         endless.Path = "/hostile/endless";
         auto listed = h.ListFiles(ctx_, endless);
         if (!listed) return std::unexpected(listed.error());
         return base::failf("listed {} files", listed->files.size());
       },
       "listing larger than 2000000 entries: /hostile/endless"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SFTP h(env_->options());
    EXPECT_EQ(text(c.run(h)), c.want);
  }
  rusage use{};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &use), 0);
  EXPECT_LT(use.ru_maxrss, 1536L << 10) << "peak resident KiB";
}

// rclone's server empties a file it opens for writing and refuses a write at an offset: the
// resume fails as unsupported, which tells the engine to copy the file again from 0, and not
// as a refused write whose emptied file would be taken for the place to go on from.
TEST_F(SftpTest, AServerThatWritesOnlyFromTheStartRefusesAResumeAsUnsupported) {
  const std::string shortPort = env_->server.get("SFTP_SHORT_PORT");
  if (shortPort.empty()) GTEST_SKIP() << "rclone is not installed";
  constexpr std::size_t kSize = 3u << 20, kHad = 1u << 20;
  Endpoint ep = ep_;
  ep.Port = std::stoi(shortPort);
  ep.Path = "/" + fs::relative(ep_.Path, env_->server.get("SFTP_ROOT")).string();
  std::ofstream(ep_.Path + "/part.bin", std::ios::binary) << patternBytes(0, kHad);
  PieceReader rest(kHad, kSize - kHad, 1 << 20);
  SFTP fresh(env_->options());
  auto st = fresh.WriteFileAt(ctx_, ep, "part.bin", rest, kHad, kSize);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(base::ErrorKind::Unsupported)) << st.error().message();
  EXPECT_EQ(st.error().message(), "write " + base::quote(ep.Path + "/part.bin") +
                                      " at 1048576: the server writes a file only from its "
                                      "start and emptied it");
  PieceReader whole(0, kSize, 1 << 20);
  ASSERT_EQ(text(fresh.WriteFile(ctx_, ep, "part.bin", whole, kSize)), "<ok>");
  EXPECT_TRUE(varnel::testing::readText(ep_.Path + "/part.bin") == patternBytes(0, kSize));
}

// A large file is read over as many of the account's sessions as are free, and comes back
// byte for byte from any offset, also where the server allows the account one session (one
// stream), or where another caller holds one of the sessions (never waited for).
TEST_F(SftpTest, ALargeFileIsReadOverTheFreeSessions) {
  constexpr std::size_t kSize = (80u << 20) + 12345;
  std::ofstream(ep_.Path + "/large.bin", std::ios::binary) << patternBytes(0, kSize);
  Endpoint one = ep_;
  one.Port = std::stoi(env_->server.get("SFTP_ONE_LOGIN_PORT"));
  struct Case {
    const char* name;
    const Endpoint& ep;
    std::size_t offset;
    bool busy;  // another caller holds a session through the read
    std::uint64_t sessions;
  };
  for (const Case& c : std::initializer_list<Case>{{"from the start", ep_, 0, false, 4},
                                                   {"from an offset", ep_, 5000001, false, 4},
                                                   {"one session busy", ep_, 0, true, 4},
                                                   {"one session allowed", one, 777, false, 1}}) {
    SCOPED_TRACE(c.name);
    SFTP h(env_->options());
    std::optional<ReaderPtr> held;
    if (c.busy) {
      auto r = h.ReadFile(ctx_, c.ep, "large.bin");
      ASSERT_TRUE(r) << r.error().message();
      held = std::move(*r);
    }
    auto r = h.ReadFileAt(ctx_, c.ep, "large.bin", static_cast<std::int64_t>(c.offset));
    ASSERT_TRUE(r) << r.error().message();
    auto got = base::readAll(**r);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE((*r)->close());
    ASSERT_EQ(got->size(), kSize - c.offset);
    EXPECT_TRUE(*got == patternBytes(c.offset, kSize - c.offset)) << "the download differs";
    EXPECT_EQ(h.dials(), c.sessions);
  }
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

}  // namespace
}  // namespace varnel::protocol
