/*
 * Runs the shared handler contract and the SMB handler's own cases against a live smbd. The
 * environment in smb_peer.hpp starts that server before the first test, and each SmbTest case then
 * gets a new folder in its share and an SMB object of its own, so session counts start from
 * nothing. Cases write through the handler and check the result on the server's disk by way of
 * local(), or change the disk directly and look at what the handler makes of it. The tests of
 * several servers and of the stop script start further servers themselves and destroy them at
 * their end.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "internal/base/helper_process.hpp"
#include "internal/base/random.hpp"
#include "internal/base/slashpath.hpp"
#include "internal/base/strings.hpp"
#include "internal/protocol/contract_test_suite.hpp"
#include "internal/protocol/peers/smb_peer.hpp"
#include "internal/protocol/smb.hpp"
#include "internal/testing/peer_server.hpp"
#include "internal/testing/peer_skip.hpp"
#include "internal/testing/temp_dir.hpp"

namespace varnel::protocol {
namespace {

namespace fs = std::filesystem;
using namespace testing::smbpeer;
using testing::ContractTarget;
using testing::HandlerContract;

// The target holds lambdas, so building it needs no running server: the handler and a folder are
// asked for while a test runs, after the environment's SetUp.
INSTANTIATE_TEST_SUITE_P(Smb, HandlerContract, ::testing::Values(contractTarget()),
                         ContractTarget::testName);

// Checks the pure name functions, which need no session: how a path splits into share and
// sub-path, how relative names join it, and which endpoints share a session.
TEST(SmbNames, PathsJoinsAndKeys) {
  struct Parse {
    std::string path, share, sub;
  };
  // Both kinds of slash separate, and slashes at the ends drop out. The first segment is the share
  // and the rest the sub-path: "transfers\in/deep" gives share "transfers" and sub "in/deep",
  // while an empty path gives neither.
  for (const Parse& c : std::initializer_list<Parse>{{"\\\\transfers\\in\\", "transfers", "in"},
                                                     {"transfers", "transfers", ""},
                                                     {"/transfers/", "transfers", ""},
                                                     {"transfers\\in/deep", "transfers", "in/deep"},
                                                     {"", "", ""}}) {
    SMBPath p = smbParsePath(c.path);
    EXPECT_EQ(p.share, c.share) << c.path;
    EXPECT_EQ(p.sub, c.sub) << c.path;
  }
  // An empty sub-path stands for the share's root, which is written "." here.
  EXPECT_EQ(smbRoot(""), ".");
  EXPECT_EQ(smbRoot("in"), "in");
  struct Join {
    std::string sub, rel, want;
  };
  // Neither an empty part nor "." may leave a trace in the joined name: "." with "a" is "a", not
  // "./a".
  for (const Join& c : std::initializer_list<Join>{{"in", "a/b.txt", "in/a/b.txt"},
                                                   {"", "a/b.txt", "a/b.txt"},
                                                   {".", "a", "a"},
                                                   {"in", "", "in"},
                                                   {"in", ".", "in"}})
    EXPECT_EQ(smbJoin(c.sub, c.rel), c.want) << c.sub << " + " << c.rel;
  // The backslash counts as a separator and ".." cancels the segment before it: "x/../y\z" comes
  // down to "y/z", which below "in" is "in/y/z".
  EXPECT_EQ(smbResolve("in", "x/../y\\z").value_or("<error>"), "in/y/z");
  // A name that climbs above the base is refused, not clamped to it. In "a/../../x" the first ".."
  // cancels "a" and the second would leave "in".
  for (std::string bad : {"..", "../x", "a/../../x", "a\\..\\..\\x"})
    EXPECT_FALSE(smbResolve("in", bad).has_value()) << bad;

  // Endpoint a leaves its port unset while b says 445, and the two differ in slashes and sub-path.
  // Their keys must still be equal, because a session belongs to a share, not to a folder in it.
  Endpoint a;
  a.Host = "h";
  a.User = "u";
  a.Pass = "p";
  a.Path = "transfers/in";
  Endpoint b = a;
  b.Port = 445;
  b.Path = "\\transfers\\out";
  EXPECT_EQ(smbConnKey(a), smbConnKey(b));
  EXPECT_TRUE(smbConnKey(a).starts_with("u@h:445/transfers#"));
  // Another password or domain must change the key. Otherwise a call with the wrong credentials
  // would be handed the session that the right ones had opened.
  Endpoint other = a;
  other.Pass = "q";
  EXPECT_NE(smbConnKey(a), smbConnKey(other));
  other = a;
  other.Domain = "CORP";
  EXPECT_NE(smbConnKey(a), smbConnKey(other));
}

// Gives each test a new folder and its own SMB object in place of the environment's shared
// handler. That way connects() and cachedSessions() count this test's sessions alone, and Close()
// does not cut off another test's work.
class SmbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = SmbServer::get();
    ep_ = env_->fresh();
    smb_ = std::make_shared<SMB>(SmbServer::options());
  }
  // Turns a status into a string, so that a failed comparison prints the error's message instead
  // of just "false".
  std::string text(const base::Status& s) { return s ? "<ok>" : s.error().message(); }
  // Writes content in one call and declares its true size. The reader lives on this stack frame,
  // which is enough as it is used no longer than the WriteFile call.
  base::Status put(const Endpoint& ep, const std::string& rel, const std::string& content) {
    base::StringReader src(content);
    return smb_->WriteFile(ctx_, ep, rel, src, static_cast<std::int64_t>(content.size()));
  }
  // Host and port in the form in which the handler's error messages carry them.
  std::string addr() const { return "127.0.0.1:" + std::to_string(ep_.Port); }

  // Borrowed: googletest owns the environment once it is registered.
  SmbServer* env_ = nullptr;
  Endpoint ep_;
  std::shared_ptr<SMB> smb_;
  base::Context ctx_ = base::Context::background();
};

TEST_F(SmbTest, SubPathsResolveInsideTheShare) {
  std::string name = base::baseName(ep_.Path);
  Endpoint backslash = ep_;
  backslash.Path = env_->server.get("SMB_SHARE") + "\\" + name;
  ASSERT_EQ(text(put(backslash, "a/b.txt", "sub")), "<ok>");
  EXPECT_TRUE(fs::exists(env_->local(name + "/a/b.txt")));

  // Slashes around the share's name leave an empty sub-path, so this file lands in the share's
  // root. That folder is common to the tests, hence a file name built from this test's own folder,
  // such as "t3-top.txt".
  Endpoint shareRoot = ep_;
  shareRoot.Path = "/" + env_->server.get("SMB_SHARE") + "/";
  ASSERT_EQ(text(put(shareRoot, name + "-top.txt", "root")), "<ok>");
  EXPECT_TRUE(fs::exists(env_->local(name + "-top.txt")));
  auto names = smb_->ReadDir(ctx_, shareRoot, "");
  ASSERT_TRUE(names) << names.error().message();
  // Looks for one entry instead of comparing the whole list, since other tests leave their folders
  // in the same root.
  bool seen = std::any_of(names->begin(), names->end(),
                          [&](const FileInfo& f) { return f.Path == name && f.IsDir; });
  EXPECT_TRUE(seen) << "ReadDir of an empty sub-path lists the share's root";
  EXPECT_EQ(smb_->connects(), 1u) << "one session per share, whatever the sub-path";
}

TEST_F(SmbTest, SessionsAreCachedPerShareAndCredentials) {
  // The connection test opens the session and the write after it finds that session in the cache,
  // so the count stays at one.
  ASSERT_TRUE(smb_->TestConnection(ctx_, ep_));
  ASSERT_TRUE(put(ep_, "x.txt", "x"));
  EXPECT_EQ(smb_->connects(), 1u);

  // The wrong password gives a key of its own, so the good session is not reused for it and a real
  // logon is tried. Its failure must neither enter the cache nor push the good session out: one
  // cached session remains at the end.
  Endpoint bad = ep_;
  bad.Pass = "not-the-password";
  std::string msg = text(smb_->TestConnection(ctx_, bad));
  EXPECT_TRUE(msg.starts_with("SMB session " + addr() + ": logon failure: ")) << msg;
  EXPECT_EQ(text(smb_->TestConnection(ctx_, ep_)), "<ok>");
  EXPECT_EQ(smb_->cachedSessions(), 1u);
}

// Breaks the connection at one step after another, mount, dial and stat, and expects the message
// to begin with the step or the path that failed.
TEST_F(SmbTest, ConnectFailuresNameTheirStep) {
  Endpoint missing = ep_;
  // The credentials are right here, so the logon succeeds and the mount of the unknown share is
  // the first step to fail.
  missing.Path = "noshare/x";
  std::string msg = text(smb_->TestConnection(ctx_, missing));
  EXPECT_TRUE(msg.starts_with("SMB mount \"noshare\": no such file")) << msg;

  Endpoint closed = ep_;
  closed.Port = varnel::testing::freePort();
  msg = text(smb_->TestConnection(ctx_, closed));
  std::string where = "127.0.0.1:" + std::to_string(closed.Port);
  // The address appears twice because the handler's own prefix wraps the dialer's complete
  // message.
  EXPECT_EQ(msg, "SMB dial " + where + ": dial tcp " + where + ": connect: connection refused");

  Endpoint notDir = ep_;
  ASSERT_TRUE(put(ep_, "file.txt", "x"));
  notDir.Path = ep_.Path + "/file.txt";
  // Messages name the path within the share, so the share's name is left off: with the base
  // "<share>/t5" this is "t5/file.txt".
  std::string root = base::baseName(ep_.Path) + "/file.txt";
  EXPECT_EQ(text(smb_->TestConnection(ctx_, notDir)), base::quote(root) + " is not a directory");
  Endpoint gone = ep_;
  gone.Path = ep_.Path + "/none";
  msg = text(smb_->TestConnection(ctx_, gone));
  EXPECT_TRUE(
      msg.starts_with("stat " + base::quote(base::baseName(ep_.Path) + "/none") + ": no such file"))
      << msg;
}

// A server that accepts the connection and never speaks: the session set-up ends with the
// caller's context, and the other SMB work of the process goes on meanwhile.
TEST_F(SmbTest, SilentServerEndsWithTheCallersContextAndHoldsUpNobody) {
  // The product's connect limit, past the probe's 5 s: the caller's context ends the set-up.
  SMBOptions o = SmbServer::options();
  o.connectTimeout = std::chrono::seconds(10);
  smb_ = std::make_shared<SMB>(o);
  // The kernel completes connections on a listening socket before anyone accepts them, so the
  // client's dial succeeds although no server code runs behind it.
  auto [listener, port] = varnel::testing::listenLoopback();
  ASSERT_GE(listener, 0);
  Endpoint silent = ep_;
  silent.Port = port;
  // Opens the session to the real server now, so that the work done during the probe can take it
  // from the cache and needs no set-up of its own.
  ASSERT_TRUE(put(ep_, "warm.txt", "a session to the real server"));

  using SteadyClock = std::chrono::steady_clock;
  auto began = SteadyClock::now();
  // The probe's thread writes these two by reference. They are declared before the jthread, so a
  // failed assertion that leaves the test early joins the thread first and destroys them
  // afterwards. They may be read only after the join.
  SteadyClock::time_point probeEnded;
  base::Status probe;
  std::jthread prober([&] {
    auto [limited, release] = base::withTimeout(ctx_, std::chrono::seconds(5));
    probe = smb_->TestConnection(limited, silent);
    probeEnded = SteadyClock::now();
    release();
  });
  // The probe has connected and asked; its answer never comes.
  pollfd p{listener, POLLIN, 0};
  // poll returns the number of ready descriptors: 1 means that the connection is waiting to be
  // accepted, 0 that ten seconds went by without one.
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(peer, 0);
  // Once the accepted socket is readable, the client's first request has arrived. The probe is
  // then past its dial and inside the session set-up, which is the state the other work has to run
  // beside.
  p = {peer, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);

  EXPECT_EQ(text(put(ep_, "meanwhile.txt", "other work")), "<ok>");
  auto back = smb_->ReadFile(ctx_, ep_, "meanwhile.txt");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(base::readAll(**back).value_or("<error>"), "other work");
  (void)(*back)->close();
  auto workEnded = SteadyClock::now();
  // Waits for the probe to end, which also makes its result and end time visible to this thread.
  prober.join();

  EXPECT_EQ(text(probe),
            "SMB session 127.0.0.1:" + std::to_string(silent.Port) + ": context deadline exceeded");
  // The limit is 5 s and the bound 6.5 s, which leaves 1.5 s for a slow machine yet stays well
  // below the handler's own 10 s connect limit.
  EXPECT_LT(probeEnded - began, std::chrono::milliseconds(6500)) << "the 5-second limit holds";
  EXPECT_LT(workEnded, probeEnded) << "the other work did not wait for the silent server";
  ::close(peer);
  ::close(listener);
}

// Restarts the server behind a cached session. The endpoint is used unchanged afterwards, so the
// restart has to keep port and password. The next write must then notice that its session is dead
// and make another, with no error for the caller.
TEST_F(SmbTest, DeadCachedSessionIsReplaced) {
  ASSERT_TRUE(put(ep_, "before.txt", "1"));
  env_->server.stop();
  ASSERT_TRUE(env_->server.start()) << env_->server.error();
  EXPECT_EQ(text(put(ep_, "after.txt", "2")), "<ok>");
  EXPECT_EQ(text(smb_->TestConnection(ctx_, ep_)), "<ok>");
}

TEST_F(SmbTest, ListingSkipsUnreadableFoldersAndMarksItIncomplete) {
  ASSERT_TRUE(put(ep_, "a/b.txt", "bb"));
  ASSERT_TRUE(put(ep_, "locked/hidden.txt", "h"));
  // Handing the folder to root with mode 0700 locks out the share's user, under whose rights smbd
  // works for this session.
  std::string locked = env_->local(base::baseName(ep_.Path) + "/locked");
  ::chown(locked.c_str(), 0, 0);
  ::chmod(locked.c_str(), 0700);
  auto l = smb_->ListFiles(ctx_, ep_);
  ASSERT_TRUE(l) << l.error().message();
  ASSERT_EQ(l->files.size(), 1u);
  EXPECT_EQ(l->files[0].Path, "a/b.txt");
  EXPECT_EQ(l->files[0].Size, 2);
  // One locked folder must not fail the whole listing, but the gap has to show: with complete set,
  // a mirror could take hidden.txt for a deleted file.
  EXPECT_FALSE(l->complete);

  // Lists from the share's root, where other tests' files turn up too. The check is therefore on
  // the form of the paths, not on their number.
  Endpoint shareRoot = ep_;
  shareRoot.Path = env_->server.get("SMB_SHARE");
  auto whole = smb_->ListFiles(ctx_, shareRoot);
  ASSERT_TRUE(whole);
  bool relative = std::all_of(whole->files.begin(), whole->files.end(), [](const FileInfo& f) {
    return !f.Path.starts_with("./") && !f.Path.starts_with("/");
  });
  EXPECT_TRUE(relative) << "the root \".\" leaves no trace in the paths";
}

// DeleteFile removes files and empty folders alike, but a folder with content must be refused and
// left untouched. After its one file is deleted the same call on the folder succeeds.
TEST_F(SmbTest, DeleteRefusesAFolderWithContent) {
  ASSERT_TRUE(put(ep_, "full/f.txt", "x"));
  EXPECT_FALSE(smb_->DeleteFile(ctx_, ep_, "full"));
  EXPECT_TRUE(fs::exists(env_->local(base::baseName(ep_.Path) + "/full/f.txt")));
  ASSERT_TRUE(smb_->DeleteFile(ctx_, ep_, "full/f.txt"));
  EXPECT_EQ(text(smb_->DeleteFile(ctx_, ep_, "full")), "<ok>");
  EXPECT_FALSE(fs::exists(env_->local(base::baseName(ep_.Path) + "/full")));
}

TEST_F(SmbTest, CancellingStopsTheWalk) {
  ASSERT_TRUE(put(ep_, "d/f.txt", "x"));
  auto [ctx, cancel] = base::withCancel(ctx_);
  // Opens the session while the context still lives, so the cancellation below meets the listing
  // and not the connection set-up.
  ASSERT_TRUE(smb_->TestConnection(ctx, ep_));
  cancel();
  auto l = smb_->ListFiles(ctx, ep_);
  ASSERT_FALSE(l);
  // The context's own message must come through without a prefix.
  EXPECT_EQ(l.error().message(), "context canceled");
}

// Reads through a buffer of the given size until the end.
std::string readWith(base::Reader& r, std::size_t bufSize) {
  std::string out;
  std::vector<std::byte> buf(bufSize);
  for (;;) {
    // A read may fill less than the buffer, so just the first n bytes are kept. Zero bytes mean
    // the end, and an error comes back as text, which makes the caller's comparison fail.
    auto n = r.read(buf);
    if (!n) return "<error: " + n.error().message() + ">";
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// Writes and reads sizes on both sides of 1 MiB: nothing, one byte, one byte less and more than
// the unit, and 2,109,497 bytes, which end inside a third unit.
TEST_F(SmbTest, FilesOfEverySizeAroundTheRequestUnitComeBackWhole) {
  constexpr std::size_t kUnit = 1 << 20;
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, kUnit - 1, kUnit, kUnit + 1, 2 * kUnit + 12345}) {
    std::string name = "s" + std::to_string(size) + ".bin";
    std::string content = base::randomBytes(size);
    ASSERT_EQ(text(put(ep_, name, content)), "<ok>") << size;
    // The size on disk is checked apart from the handler, so that a fault in writing cannot hide
    // behind a matching one in reading.
    EXPECT_EQ(fs::file_size(env_->local(base::baseName(ep_.Path) + "/" + name)), size);
    // The buffers are smaller than the unit, equal to it and larger. 1000 does not divide
    // 1,048,576, so the small reads also have to cope with a remainder at each unit's end.
    for (std::size_t bufSize : {std::size_t{1000}, kUnit, 2 * kUnit}) {
      auto r = smb_->ReadFile(ctx_, ep_, name);
      ASSERT_TRUE(r) << r.error().message();
      // Compares inside EXPECT_TRUE because EXPECT_EQ would print megabytes of random bytes on a
      // failure.
      EXPECT_TRUE(readWith(**r, bufSize) == content)
          << size << " bytes read " << bufSize << " at a time";
      EXPECT_TRUE((*r)->close());
    }
    // Reading from the middle covers an offset within the first unit and, for the largest size,
    // one past it: 1,054,748. For the empty file the offset 0 is already the end, and the read
    // must give nothing rather than fail.
    auto tail = smb_->ReadFileAt(ctx_, ep_, name, static_cast<std::int64_t>(size / 2));
    ASSERT_TRUE(tail) << tail.error().message();
    EXPECT_TRUE(readWith(**tail, kUnit) == content.substr(size / 2)) << size;
    EXPECT_TRUE((*tail)->close());
  }
}

// At the open the file has 1,500,000 bytes and ends in the second MiB; the append takes it to
// 2,200,000, into the third. A reader that stopped at the size seen at the open would lose the
// last 700,000.
TEST_F(SmbTest, AFileThatGrowsAfterItsOpenIsReadToItsNewEnd) {
  std::string first = base::randomBytes(1500000), more = base::randomBytes(700000);
  ASSERT_TRUE(put(ep_, "grows.bin", first));
  auto r = smb_->ReadFile(ctx_, ep_, "grows.bin");
  ASSERT_TRUE(r);
  {
    // Appends on the server's disk, past the SMB session. The block closes the stream, so the
    // bytes are out before the first read.
    std::ofstream out(env_->local(base::baseName(ep_.Path) + "/grows.bin"),
                      std::ios::binary | std::ios::app);
    out << more;
  }
  EXPECT_TRUE(readWith(**r, 1 << 20) == first + more);
  EXPECT_TRUE((*r)->close());
}

// Gives `good` bytes, then fails.
class FailingReader : public base::Reader {
 public:
  explicit FailingReader(std::size_t good) : left_(good) {}
  base::Result<std::size_t> read(std::span<std::byte> buf) override {
    // Fails when the allowance is used up instead of returning 0, which would pass for a normal
    // end of the source. With good = 0 the very first read fails.
    if (left_ == 0) return base::fail("source broke");
    std::size_t n = std::min(buf.size(), left_);
    std::fill_n(buf.begin(), n, std::byte{'x'});
    left_ -= n;
    return n;
  }

 private:
  // Bytes still to give before the failure.
  std::size_t left_;
};

TEST_F(SmbTest, ASourceThatFailsMidwayFailsTheWriteWithItsError) {
  // The source breaks before its first byte, early in the file, and after 3 MiB, when writes are
  // already under way.
  for (std::size_t good : {std::size_t{0}, std::size_t{100}, std::size_t{3} << 20}) {
    FailingReader src(good);
    std::string name = "broken" + std::to_string(good);
    // The declared size of 1 GiB is far more than the source gives, yet the caller must see the
    // source's own error, not one about a short file.
    EXPECT_EQ(text(smb_->WriteFile(ctx_, ep_, name, src, 1 << 30)), "source broke") << good;
  }
}

// A share that fills up mid-file: the failure of a write the session had taken reaches the
// caller (by the file's next write or its close), so a short file never counts as written.
TEST_F(SmbTest, AFullShareFailsTheWriteWithItsError) {
  std::string dir = env_->local(base::baseName(ep_.Path) + "/full");
  std::filesystem::create_directories(dir);
  varnel::testing::SmallTmpfs full(dir);
  if (!full.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here";
  // The mount hides the folder beneath it and brings its own root directory, so the ownership has
  // to be set after mounting.
  env_->chownToUser(dir);
  for (std::size_t size : {std::size_t{3} << 20, std::size_t{12} << 20}) {
    SCOPED_TRACE(size);
    std::string msg = text(put(ep_, "full/f.bin", base::randomBytes(size)));
    // Looks for the reason anywhere in the message, since the text before it depends on whether a
    // write or the close reports the failure.
    EXPECT_NE(msg.find("no space left on device"), std::string::npos) << msg;
  }
  // This file lies outside the small mount, where there is room, so its success shows that the
  // failed writes did not spoil the session.
  EXPECT_EQ(text(put(ep_, "after.txt", "the session is still good")), "<ok>");
}

TEST_F(SmbTest, AFileBeingReadWhenTheSessionsCloseFailsInsteadOfEndingShort) {
  std::string content = base::randomBytes(3 << 20);
  ASSERT_TRUE(put(ep_, "big.bin", content));
  // A small buffer can be served for a while from data already fetched and a large one needs the
  // server again soon, so both ways to the end are tried. Close drops the sessions, and the second
  // round's ReadFile has to open a new one.
  for (std::size_t bufSize : {std::size_t{1000}, std::size_t{1} << 20}) {
    auto r = smb_->ReadFile(ctx_, ep_, "big.bin");
    ASSERT_TRUE(r);
    std::vector<std::byte> buf(bufSize);
    ASSERT_TRUE((*r)->read(buf));
    EXPECT_TRUE(smb_->Close());
    std::size_t got = buf.size();
    base::Result<std::size_t> n{0};
    // Takes whatever still arrives and stops at an error or at 0. It must be the error: a 0 would
    // tell the caller that a cut-off file is complete.
    while ((n = (*r)->read(buf)) && *n > 0)
      got += *n;
    EXPECT_FALSE(n.has_value()) << bufSize << ": ended cleanly after " << got << " bytes";
    EXPECT_LT(got, content.size()) << bufSize;
    (void)(*r)->close();
  }
}

TEST_F(SmbTest, WritesMakeTheMissingFoldersAboveThem) {
  ASSERT_TRUE(put(ep_, "file", "x"));
  struct Case {
    std::string rel;
    bool ok;
  };
  // The order counts: "one/f2.txt" finds the folder the first case made, and "x/y/n/f.txt" finds
  // "x/y" but not "n". The last case has a file where a folder is needed, so the write must fail.
  for (const Case& c : std::initializer_list<Case>{{"one/f.txt", true},
                                                   {"one/f2.txt", true},
                                                   {"x/y/z/f.txt", true},
                                                   {"x/y/n/f.txt", true},
                                                   {"file/f.txt", false}}) {
    // Each file holds its own path as content, so a file stored in the wrong place is noticed.
    std::string msg = text(put(ep_, c.rel, c.rel));
    if (!c.ok) {
      EXPECT_TRUE(msg.starts_with("SMB create ")) << c.rel << ": " << msg;
      continue;
    }
    EXPECT_EQ(msg, "<ok>") << c.rel;
    EXPECT_EQ(varnel::testing::readText(env_->local(base::baseName(ep_.Path) + "/" + c.rel)),
              c.rel);
  }
}

// This process's children that are helpers, live or not yet reaped.
int helperChildren() {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string stat = varnel::testing::readText(entry.path() / "stat");
    // The command name stands in brackets and may itself contain spaces or brackets, so the fields
    // are counted from the last ')'. In "12 (a b) S 7" the text from close + 2 is "S 7", which
    // gives state S and parent 7.
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && stat.substr(open + 1).starts_with(base::kHelperComm)) ++n;
  }
  return n;
}

TEST_F(SmbTest, ParallelWorkersAndClose) {
  // A baseline and not zero, because the environment's shared handler may hold sessions with
  // helpers of their own.
  const int helpersBefore = helperChildren();
  constexpr int kWorkers = 12;  // more than a session has slots for reads and writes
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < kWorkers; ++w)
      workers.emplace_back([&, w] {
        std::string name = "w" + std::to_string(w) + "/f.bin";
        // Lengths run from 400,000 to 400,011, one per worker, so mixed-up files differ in size as
        // well as in content.
        std::string content = base::randomBytes(400000 + static_cast<std::size_t>(w));
        if (!put(ep_, name, content)) return;
        auto r = smb_->ReadFile(ctx_, ep_, name);
        if (!r) return;
        auto back = base::readAll(**r);
        if (back && *back == content && (*r)->close()) ++ok;
      });
  }
  EXPECT_EQ(ok.load(), kWorkers);
  EXPECT_EQ(smb_->cachedSessions(), 1u) << "misses that raced keep the session stored last";
  // Workers that miss the cache together may each connect, so the number so far is not fixed. The
  // check after Close compares with this value.
  auto before = smb_->connects();

  auto open = smb_->ReadFile(ctx_, ep_, "w0/f.bin");
  ASSERT_TRUE(open);
  EXPECT_TRUE(smb_->Close());
  std::vector<std::byte> buf(1024);
  EXPECT_FALSE((*open)->read(buf).has_value()) << "a closed session cannot deliver the file";
  (void)(*open)->close();
  EXPECT_EQ(text(smb_->TestConnection(ctx_, ep_)), "<ok>");
  EXPECT_EQ(smb_->connects(), before + 1);
  // Lets go of the reader and then the handler before counting, so that nothing in this test can
  // still hold a session open.
  open->reset();
  smb_.reset();
  EXPECT_EQ(helperChildren(), helpersBefore) << "each session's helper ends with it";
}
// Sessions to two servers, several per server (a handler each), used from threads of their
// own at once (their library calls take turns): every file comes back whole and every listing
// holds it.
TEST(SmbServers, SessionsToSeveralServersAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  varnel::testing::PeerServer second("smb-server.sh");
  ASSERT_TRUE(second.start()) << second.error();
  struct Target {
    Endpoint ep;
    std::string root;  // the share's folder on disk
  };
  std::vector<Target> servers;
  // These endpoints carry no path yet; each thread puts its own folder into its copy.
  servers.push_back({SmbServer::get()->account(), SmbServer::get()->server.get("SMB_ROOT")});
  Endpoint other = SmbServer::get()->account();
  other.Port = second.port();
  other.Pass = second.get("SMB_PASS");
  servers.push_back({other, second.get("SMB_ROOT")});
  constexpr int kPerServer = 3, kRounds = 4;
  std::atomic<int> failures{0};
  std::mutex mu;
  std::vector<std::string> why;
  {
    std::vector<std::jthread> threads;
    for (std::size_t s = 0; s < servers.size(); ++s)
      for (int t = 0; t < kPerServer; ++t)
        threads.emplace_back([&, s, t] {
          // The list of reasons needs the lock, while the counter is atomic. The callers return
          // this void call, which ends their thread's work at the first failure.
          auto fail = [&](const std::string& what) {
            ++failures;
            std::lock_guard lock(mu);
            why.push_back(what);
          };
          std::string name = "stress-" + std::to_string(s) + "-" + std::to_string(t);
          std::filesystem::create_directories(servers[s].root + "/" + name);
          // The test makes the folder as root, so it must go to the share's user before the
          // handler can write there.
          std::string chown = "chown vnsmb " + servers[s].root + "/" + name;
          if (std::system(chown.c_str()) != 0) return fail("chown");
          Endpoint ep = servers[s].ep;
          ep.Path = SmbServer::get()->server.get("SMB_SHARE") + "/" + name;
          auto smb = NewSMB(SmbServer::options());
          auto ctx = base::Context::background();
          for (int r = 0; r < kRounds; ++r) {
            std::string file = "f" + std::to_string(r) + ".bin";
            // The term r * 7 + t differs for every round and thread of one server, as t stays
            // below 7: round 3 of thread 2 writes 300,023 bytes.
            std::string content = base::randomBytes(300000 + static_cast<std::size_t>(r * 7 + t));
            base::StringReader src(content);
            if (auto st = smb->WriteFile(ctx, ep, file, src, -1); !st)
              return fail("write: " + st.error().message());
            auto in = smb->ReadFile(ctx, ep, file);
            if (!in) return fail("open: " + in.error().message());
            auto back = base::readAll(**in);
            (void)(*in)->close();
            if (!back || *back != content) return fail("read back " + file);
            auto listed = smb->ReadDir(ctx, ep, "");
            if (!listed) return fail("list: " + listed.error().message());
            bool seen = std::any_of(listed->begin(), listed->end(),
                                    [&](const FileInfo& f) { return f.Path == file; });
            if (!seen) return fail("listing lacks " + file);
            if (auto st = smb->DeleteFile(ctx, ep, file); !st)
              return fail("delete: " + st.error().message());
          }
          (void)smb->Close();
        });
  }
  // The block above has joined the threads, so the counter and the reasons are final and can be
  // read without the lock.
  EXPECT_EQ(failures.load(), 0) << ::testing::PrintToString(why);
  second.destroy();
}

// Polls until pred holds (generous: the machine is shared).
bool eventually(const std::function<bool()>& pred) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(100)))
    if (pred()) return true;
  // One more try after the deadline, so that a condition which came true during the last sleep
  // still counts.
  return pred();
}

// The command name of a process as the kernel reports it, without the line end.
std::string comm(int pid) {
  std::string c = varnel::testing::readText("/proc/" + std::to_string(pid) + "/comm");
  return c.substr(0, c.find('\n'));
}

// smbd starts samba-dcerpcd and its rpcd_* workers on demand; stopping the server ends them too.
TEST(SmbServerScript, StopLeavesNothingOfItsRunBehind) {
  if (::geteuid() != 0) VN_SKIP_FOR_WANT_OF_PEER("needs root");
  varnel::testing::PeerServer server("smb-server.sh");
  ASSERT_TRUE(server.start()) << server.error();
  // This path is peculiar to the run, so searching for processes that name it finds this server's
  // and leaves out the environment's smbd.
  const std::string conf = server.dir() + "/smb.conf";
  Endpoint ep = SmbServer::get()->account();
  ep.Port = server.port();
  ep.Pass = server.get("SMB_PASS");
  ep.Path = server.get("SMB_SHARE");
  auto smb = NewSMB(SmbServer::options());
  auto listed = smb->ReadDir(base::Context::background(), ep, "");
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_TRUE(smb->Close());
  // Makes sure that the helper daemon is really running before the stop; without it the check
  // afterwards would prove nothing.
  ASSERT_TRUE(eventually([&] {
    for (int pid : varnel::testing::processesNaming(conf))
      if (comm(pid) == "samba-dcerpcd") return true;
    return false;
  })) << "smbd started no samba-dcerpcd for this run";
  server.stop();
  EXPECT_TRUE(eventually([&] { return varnel::testing::processesNaming(conf).empty(); }));
  // Names each process that outlived the wait, so a failure says what was left and not merely that
  // something was.
  for (int pid : varnel::testing::processesNaming(conf))
    ADD_FAILURE() << "left running: " << pid << " " << comm(pid);
  server.destroy();
}

}  // namespace
}  // namespace varnel::protocol
