// Jobs through the whole engine against the real sshd and smbd and local folders: two sides
// that reach one folder by different routes are refused in every mode before a byte is read
// or written; the mirror clean-up never deletes the source seen through its destination; a
// source folder the server cannot read is a skipped row.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/random.hpp"
#include "internal/protocol/local.hpp"
#include "internal/protocol/sftp.hpp"
#include "internal/protocol/smb.hpp"
#include "internal/testing/peer_server.hpp"
#include "internal/transfer/engine/engine_testing.hpp"

// libsmbclient keeps a copy of its log file name per context it makes (talloc, which this code
// never calls itself; its frames hide the caller from the fast unwinder).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:debug_set_logfile\nleak:libtalloc.so\n";
}

namespace varnel::transfer::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One sshd and one smbd for the whole executable; skipped as a whole when not root.
class Servers : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "peer tests need root (the servers run as root)";
    ASSERT_TRUE(sftp.start()) << sftp.error();
    ASSERT_TRUE(smb.start()) << smb.error();
  }
  void TearDown() override {
    sftp.destroy();
    smb.destroy();
  }
  static inline Servers* instance = nullptr;
  varnel::testing::PeerServer sftp{"sftp-server.sh"};
  varnel::testing::PeerServer smb{"smb-server.sh"};
};

[[maybe_unused]] auto* const kEnv = [] {
  Servers::instance = new Servers;
  return ::testing::AddGlobalTestEnvironment(Servers::instance);
}();

class PeerJobs : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    env_ = Servers::instance;
    protocol::SFTPOptions sftp;
    sftp.knownHostsFile = env_->sftp.dir() + "/client_known_hosts";
    sftp.connectTimeout = 5s;
    sftp.ioTimeout = 20s;
    protocol::SMBOptions smb;
    smb.connectTimeout = 5s;
    smb.ioTimeout = 20s;
    useHandlers({protocol::NewLocal(), protocol::NewSFTP(sftp), protocol::NewSMB(smb)});
    name_ = "case-" + base::newUUID().substr(0, 8);
    tree_ = fs::path(env_->sftp.get("SFTP_ROOT")) / name_;
    smbTree_ = fs::path(env_->smb.get("SMB_ROOT")) / name_;
  }
  void TearDown() override {
    // Unmounted before anything is removed: a removal through a bind mount empties its source.
    for (const auto& m : mounts_)
      EXPECT_EQ(::umount2(m.c_str(), MNT_DETACH), 0) << m;
    std::error_code ec;
    fs::remove_all(tree_, ec);
    fs::remove_all(smbTree_, ec);
    EngineTest::TearDown();
  }

  // Makes `to` show the folder `from`; undone at the end.
  void bind(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    ASSERT_EQ(::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr), 0)
        << "mount --bind " << from << " " << to << ": " << std::strerror(errno);
    mounts_.push_back(to);
  }

  protocol::Endpoint sftp(std::string host, std::string path) const {
    protocol::Endpoint ep;
    ep.Protocol = "sftp";
    ep.Host = std::move(host);
    ep.Port = env_->sftp.port();
    ep.User = env_->sftp.get("SFTP_USER");
    ep.Pass = env_->sftp.get("SFTP_PASS");
    ep.Path = std::move(path);
    return ep;
  }
  protocol::Endpoint smb(std::string host, const std::string& below) const {
    protocol::Endpoint ep;
    ep.Protocol = "smb";
    ep.Host = std::move(host);
    ep.Port = env_->smb.port();
    ep.User = env_->smb.get("SMB_USER");
    ep.Pass = env_->smb.get("SMB_PASS");
    ep.Path = env_->smb.get("SMB_SHARE") + "/" + below;
    return ep;
  }
  static protocol::Endpoint local(const fs::path& path) {
    protocol::Endpoint ep;
    ep.Protocol = "local";
    ep.Path = path.string();
    return ep;
  }

  // What a job must leave alone: a folder with files at three levels, and a link to it.
  static void plant(const fs::path& root) {
    writeFile(root / "data/a.txt", std::string(100000, 'a'));
    writeFile(root / "data/in/b.txt", "bravo");
    writeFile(root / "data/in/deeper/c.txt", "charlie");
    fs::create_directory_symlink("data", root / "link");
  }

  std::string pair(const protocol::Endpoint& src, const protocol::Endpoint& dst,
                   const std::string& mode) {
    return addPair(addConnection(src), src.Path, addConnection(dst), dst.Path, mode);
  }

  Servers* env_ = nullptr;
  std::string name_;
  fs::path tree_;
  fs::path smbTree_;
  std::vector<fs::path> mounts_;
};

// Every route by which two connections reach one folder, or one inside the other, is refused
// in every mode before anything is read: the job fails with SAME_LOCATION, has no file row,
// and not one byte at either side changes.
TEST_F(PeerJobs, OneFolderByAnyRouteIsRefusedInEveryMode) {
  plant(tree_);
  plant(smbTree_);
  const fs::path bound = fs::path(dir_) / "bound";
  ASSERT_NO_FATAL_FAILURE(bind(tree_ / "data", bound));
  const std::string data = (tree_ / "data").string();
  const std::string home = name_ + "/data";  // the same folder, from the account's home
  struct Route {
    const char* name;
    protocol::Endpoint src, dst;
  };
  const std::vector<Route> routes = {
      {"SFTP by address and by name", sftp("127.0.0.1", data), sftp("localhost", data)},
      {"absolute and home-relative bases", sftp("127.0.0.1", data), sftp("127.0.0.1", home)},
      {"a base through a link on the server", sftp("localhost", (tree_ / "link").string()),
       sftp("127.0.0.1", data + "/")},
      {"local and SFTP to this machine", local(data), sftp("127.0.0.1", data)},
      {"SFTP home-relative and local", sftp("localhost", home), local(tree_ / "data")},
      {"two local connections through a bind mount", local(tree_ / "data"), local(bound)},
      {"inside, through a bind mount", local(bound / "in"), local(tree_ / "data")},
      {"SMB by address and by name", smb("127.0.0.1", name_ + "/data"),
       smb("localhost", name_ + "/data")},
      {"a mirror into the source's parent by another route", sftp("127.0.0.1", data + "/in"),
       sftp("localhost", home)},
  };
  const auto before = snapshot(tree_);
  const auto smbBefore = snapshot(smbTree_);
  for (const auto& r : routes) {
    for (const char* mode : kModes) {
      SCOPED_TRACE(std::string(r.name) + ", " + mode);
      auto id = run(pair(r.src, r.dst, mode));
      auto row = job(id);
      EXPECT_EQ(row.state, "FAILED");
      EXPECT_EQ(row.errorCode, "SAME_LOCATION");
      EXPECT_EQ(row.errorMessage,
                "Source and destination overlap: " + r.src.Path + " and " + r.dst.Path);
      EXPECT_TRUE(files(id).empty());
      EXPECT_EQ(snapshot(tree_), before);
      EXPECT_EQ(snapshot(smbTree_), smbBefore);
    }
  }
}

// A source folder bind-mounted elsewhere and mirrored into its own parent: no comparison of the
// two folders sees one place (the source lies below the destination, not on its path). The
// clean-up keeps the destination files that are the source's own and deletes only the truly
// extra ones.
TEST_F(PeerJobs, AMirrorNeverDeletesTheSourceSeenThroughItsDestination) {
  plant(tree_);
  const fs::path bound = fs::path(dir_) / "bound-in";
  ASSERT_NO_FATAL_FAILURE(bind(tree_ / "data/in", bound));
  const auto source = snapshot(bound);

  auto id = run(pair(local(bound), local(tree_ / "data"), "sync_mirror"));
  EXPECT_EQ(job(id).state, "COMPLETED");
  EXPECT_EQ(snapshot(bound), source);
  EXPECT_EQ(readFile(tree_ / "data/b.txt"), "bravo");
  EXPECT_EQ(readFile(tree_ / "data/deeper/c.txt"), "charlie");
  EXPECT_FALSE(fs::exists(tree_ / "data/a.txt")) << "a truly extra file is still deleted";
  EXPECT_EQ(logs("mirror cleanup: kept, the destination file lies in the source folder").size(),
            2u);
}

// An SFTP source folder the server cannot read is a skipped row named after it, with the
// server's cause; the job's and its e-mail's skipped counts show it.
TEST_F(PeerJobs, AnUnreadableSftpFolderIsASkippedRow) {
  writeFile(tree_ / "src/open/a.txt", "a");
  writeFile(tree_ / "src/locked/b.txt", "b");
  ::chmod((tree_ / "src/locked").c_str(), 0700);  // root's; the server's user may not read it
  const fs::path dst = fs::path(dir_) / "dst";
  fs::create_directories(dst);

  auto id = run(pair(sftp("127.0.0.1", (tree_ / "src").string()), local(dst), "copy"));
  auto row = job(id);
  EXPECT_EQ(row.state, "COMPLETED");
  EXPECT_EQ(row.doneFiles, 1);
  EXPECT_EQ(row.skippedFiles, 1);
  auto rows = files(id);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].srcPath, "locked");
  EXPECT_EQ(rows[0].state, "SKIPPED");
  EXPECT_TRUE(rows[0].errorMessage.starts_with("folder could not be read: readdir \"" +
                                               (tree_ / "src/locked").string() +
                                               "\": permission denied"))
      << rows[0].errorMessage;
  EXPECT_EQ(readFile(dst / "open/a.txt"), "a");
  auto m = mails();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].SkippedFiles, 1);
  EXPECT_EQ(m[0].Status, "success");
}

}  // namespace
}  // namespace varnel::transfer::testing
