// Jobs through the whole engine against the real sshd, smbd, vsftpd and rclone's WebDAV server
// and local folders: two
// sides that reach one folder by different routes are refused in every mode before a byte is
// read or written, also where the server's paths are not this machine's (a share, a chroot);
// the mirror clean-up never deletes the source seen through its destination; a source folder
// the server cannot read is a skipped row.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/random.hpp"
#include "internal/protocol/ftp.hpp"
#include "internal/protocol/local.hpp"
#include "internal/protocol/sftp.hpp"
#include "internal/protocol/smb.hpp"
#include "internal/protocol/webdav.hpp"
#include "internal/testing/peer_server.hpp"
#include "internal/testing/peer_skip.hpp"
#include "internal/transfer/engine/engine_testing.hpp"
#include "internal/transfer/place_markers.hpp"

// libsmbclient keeps a copy of its log file name per context it makes (talloc, which this code
// never calls itself; its frames hide the caller from the fast unwinder).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:debug_set_logfile\nleak:libtalloc.so\n";
}

namespace varnel::transfer::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One sshd, one smbd, one vsftpd and one caching WebDAV server for the whole executable;
// skipped as a whole when not root.
class Servers : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::geteuid() != 0)
      VN_SKIP_FOR_WANT_OF_PEER("peer tests need root (the servers run as root)");
    ASSERT_TRUE(sftp.start()) << sftp.error();
    ASSERT_TRUE(smb.start()) << smb.error();
    ASSERT_TRUE(ftp.start()) << ftp.error();
    ASSERT_TRUE(dav.start()) << dav.error();
    ::setenv("SSL_CERT_FILE", dav.get("CA_FILE").c_str(), 1);
  }
  void TearDown() override {
    sftp.destroy();
    smb.destroy();
    ftp.destroy();
    dav.destroy();
  }
  static inline Servers* instance = nullptr;
  varnel::testing::PeerServer sftp{"sftp-server.sh"};
  varnel::testing::PeerServer smb{"smb-server.sh"};
  varnel::testing::PeerServer ftp{"ftp-server.sh"};
  varnel::testing::PeerServer dav{"rclone-webdav-server.sh"};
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
    useHandlers({protocol::NewLocal(), protocol::NewSFTP(sftp), protocol::NewSMB(smb),
                 protocol::NewFTP({}), protocol::NewWebDAV({})});
    name_ = "case-" + base::newUUID().substr(0, 8);
    tree_ = fs::path(env_->sftp.get("SFTP_ROOT")) / name_;
    smbTree_ = fs::path(env_->smb.get("SMB_ROOT")) / name_;
    ftpTree_ = fs::path(env_->ftp.get("ROOT")) / name_;
    jailTree_ = fs::path(env_->sftp.get("SFTP_CHROOT_JAIL")) / "files" / name_;
    roTree_ = fs::path(env_->smb.get("SMB_READONLY_ROOT")) / name_;
    dropTree_ = fs::path(env_->smb.get("SMB_DROP_ROOT")) / name_;
    davTree_ = fs::path(env_->dav.get("ROOT")) / name_;
  }
  void TearDown() override {
    // Unmounted before anything is removed: a removal through a bind mount empties its source.
    for (const auto& m : mounts_)
      EXPECT_EQ(::umount2(m.c_str(), MNT_DETACH), 0) << m;
    std::error_code ec;
    fs::remove_all(tree_, ec);
    fs::remove_all(smbTree_, ec);
    fs::remove_all(ftpTree_, ec);
    fs::remove_all(jailTree_, ec);
    fs::remove_all(roTree_, ec);
    fs::remove_all(dropTree_, ec);
    fs::remove_all(davTree_, ec);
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
    protocol::Endpoint ep = smbShare("SMB_SHARE", below);
    ep.Host = std::move(host);
    return ep;
  }
  // A folder of the share the server names under key.
  protocol::Endpoint smbShare(const std::string& key, const std::string& below) const {
    protocol::Endpoint ep;
    ep.Protocol = "smb";
    ep.Host = "127.0.0.1";
    ep.Port = env_->smb.port();
    ep.User = env_->smb.get("SMB_USER");
    ep.Pass = env_->smb.get("SMB_PASS");
    ep.Path = env_->smb.get(key) + "/" + below;
    return ep;
  }
  // rclone's WebDAV server, which serves its ROOT as "/".
  protocol::Endpoint dav(std::string path) const {
    protocol::Endpoint ep;
    ep.Protocol = "webdav";
    ep.Host = "127.0.0.1";
    ep.Port = env_->dav.port();
    ep.User = env_->dav.get("USER");
    ep.Pass = env_->dav.get("PASS");
    ep.Path = std::move(path);
    return ep;
  }
  // The vsftpd account chrooted to its ROOT, over plain FTP.
  protocol::Endpoint ftp(std::string path) const {
    protocol::Endpoint ep;
    ep.Protocol = "ftp";
    ep.Host = "127.0.0.1";
    ep.Port = std::stoi(env_->ftp.get("EXPLICIT_PORT"));
    ep.User = env_->ftp.get("USER");
    ep.Pass = env_->ftp.get("PASS");
    ep.Path = std::move(path);
    return ep;
  }
  // The sshd account locked into SFTP_CHROOT_JAIL, which it sees as "/".
  protocol::Endpoint jailed(std::string path) const {
    protocol::Endpoint ep = sftp("127.0.0.1", std::move(path));
    ep.User = env_->sftp.get("SFTP_CHROOT_USER");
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

  // Hands root to the server's account, as a user's own files are: a job that wrongly went
  // on could really overwrite and delete them.
  static void giveTo(const fs::path& root, const std::string& user) {
    const passwd* pw = ::getpwnam(user.c_str());
    ASSERT_NE(pw, nullptr) << user;
    ASSERT_EQ(::lchown(root.c_str(), pw->pw_uid, pw->pw_gid), 0) << root;
    for (const auto& e : fs::recursive_directory_iterator(root))
      ASSERT_EQ(::lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid), 0) << e.path();
  }

  // Makes root and every folder below it a drop folder: root's, taking files from anyone but
  // listed by nobody else (the files stay the share's user's, who may write over them).
  static void makeDropFolders(const fs::path& root) {
    std::vector<fs::path> folders{root};
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_directory()) folders.push_back(e.path());
    for (const auto& f : folders) {
      ASSERT_EQ(::lchown(f.c_str(), 0, 0), 0) << f;
      ASSERT_EQ(::chmod(f.c_str(), 0733), 0) << f;
    }
  }

  std::string pair(const protocol::Endpoint& src, const protocol::Endpoint& dst,
                   const std::string& mode) {
    return addPair(addConnection(src), src.Path, addConnection(dst), dst.Path, mode);
  }

  Servers* env_ = nullptr;
  std::string name_;
  fs::path tree_;
  fs::path smbTree_;
  fs::path ftpTree_;
  fs::path jailTree_;
  fs::path roTree_;
  fs::path dropTree_;
  fs::path davTree_;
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

// A folder reached as it is here and through a server whose paths are not this machine's: an
// SMB share of it (also one that is read-only and one that takes files but cannot be listed),
// an FTP account chrooted to it, a chrooted SFTP account, and a WebDAV server that caches its
// listings. In every mode, plain copy included, both ways, with the two sides one folder or
// one inside the other either way (a mirror into the folder's parent among them), the job is
// refused before any write: not one byte changes, no file is deleted and no marker is left.
TEST_F(PeerJobs, OneFolderThroughAShareAChrootOrACachingServerIsRefusedInEveryMode) {
  const std::string smbUser = env_->smb.get("SMB_USER");
  struct Route {
    const char* name;
    fs::path here;              // the test's folder on this machine
    protocol::Endpoint remote;  // the same folder through the server
    std::string owner;          // who owns the files there; empty: root
    bool dropFolder = false;    // its folders take files but cannot be listed
  };
  const std::vector<Route> routes = {
      {"an SMB share", smbTree_, smb("127.0.0.1", name_), smbUser},
      {"a read-only SMB share", roTree_, smbShare("SMB_READONLY_SHARE", name_), smbUser},
      {"a drop-folder SMB share", dropTree_, smbShare("SMB_DROP_SHARE", name_), smbUser, true},
      {"a chrooted FTP account", ftpTree_, ftp("/" + name_), env_->ftp.get("USER")},
      {"a chrooted SFTP account", jailTree_, jailed("/files/" + name_),
       env_->sftp.get("SFTP_CHROOT_USER")},
      {"a caching WebDAV server", davTree_, dav("/" + name_), ""},
  };
  const auto below = [](protocol::Endpoint ep, const std::string& rel) {
    ep.Path += "/" + rel;
    return ep;
  };
  for (const auto& r : routes) {
    writeFile(r.here / "data/a.txt", std::string(100000, 'a'));
    writeFile(r.here / "data/in/b.txt", "bravo");
    writeFile(r.here / "data/in/deeper/c.txt", "charlie");
    if (!r.owner.empty()) {
      ASSERT_NO_FATAL_FAILURE(giveTo(r.here, r.owner));
    }
    if (r.dropFolder) {
      ASSERT_NO_FATAL_FAILURE(makeDropFolders(r.here));
    }
    const auto before = snapshot(r.here);
    struct Case {
      std::string name;
      protocol::Endpoint src, dst;
    };
    const std::vector<Case> cases = {
        {"local to remote", local(r.here / "data"), below(r.remote, "data")},
        {"remote to local", below(r.remote, "data"), local(r.here / "data")},
        {"a local source into its parent", local(r.here / "data/in"), below(r.remote, "data")},
        {"a remote source into its parent", below(r.remote, "data/in"), local(r.here / "data")},
        {"a local source onto a folder inside it", local(r.here / "data"),
         below(r.remote, "data/in")},
        {"a remote source onto a folder inside it", below(r.remote, "data"),
         local(r.here / "data/in")},
    };
    for (const auto& c : cases) {
      for (const char* mode : kModes) {
        SCOPED_TRACE(std::string(r.name) + ", " + c.name + ", " + mode);
        auto id = run(pair(c.src, c.dst, mode));
        auto row = job(id);
        EXPECT_EQ(row.state, "FAILED");
        EXPECT_EQ(row.errorCode, "SAME_LOCATION");
        EXPECT_EQ(row.errorMessage,
                  "Source and destination overlap: " + c.src.Path + " and " + c.dst.Path);
        EXPECT_TRUE(files(id).empty());
        EXPECT_EQ(snapshot(r.here), before);
      }
    }
  }
}

// Two protocols of this machine that reach one folder (its SMB share and an SFTP account that
// sees it by its own path): neither path tells, the markers do, both ways.
TEST_F(PeerJobs, OneFolderThroughTwoProtocolsOfThisMachineIsRefused) {
  writeFile(smbTree_ / "data/a.txt", std::string(100000, 'a'));
  writeFile(smbTree_ / "data/in/b.txt", "bravo");
  ASSERT_NO_FATAL_FAILURE(giveTo(smbTree_, env_->smb.get("SMB_USER")));
  const auto share = smb("127.0.0.1", name_ + "/data");
  const auto account = sftp("localhost", (smbTree_ / "data").string());
  const auto before = snapshot(smbTree_);
  for (const auto& [src, dst] : {std::pair{share, account}, std::pair{account, share}}) {
    for (const char* mode : {"copy_overwrite", "move", "sync_mirror"}) {
      SCOPED_TRACE(src.Protocol + " to " + dst.Protocol + ", " + mode);
      auto row = job(run(pair(src, dst, mode)));
      EXPECT_EQ(row.state, "FAILED");
      EXPECT_EQ(row.errorCode, "SAME_LOCATION");
      EXPECT_EQ(snapshot(smbTree_), before);
    }
  }
}

// Two servers of this machine, neither of them local: a folder of an SFTP account and a drop
// folder of the SMB share, which takes the markers but cannot be listed. Nothing can prove the
// account's folder is not inside the drop folder, so every mode ends before any write.
TEST_F(PeerJobs, SidesThatNothingCanTellApartAreRefusedBeforeAnyWrite) {
  writeFile(tree_ / "src/a.txt", "alpha");
  ASSERT_NO_FATAL_FAILURE(giveTo(tree_, env_->sftp.get("SFTP_USER")));
  writeFile(dropTree_ / "in/kept.txt", "kept");
  ASSERT_NO_FATAL_FAILURE(giveTo(dropTree_, env_->smb.get("SMB_USER")));
  ASSERT_NO_FATAL_FAILURE(makeDropFolders(dropTree_));
  const auto before = snapshot(dropTree_);
  const auto sourceBefore = snapshot(tree_);
  for (const char* mode : kModes) {
    SCOPED_TRACE(mode);
    auto id = run(pair(sftp("127.0.0.1", (tree_ / "src").string()),
                       smbShare("SMB_DROP_SHARE", name_ + "/in"), mode));
    auto row = job(id);
    EXPECT_EQ(row.state, "FAILED");
    EXPECT_EQ(row.errorCode, "SAME_LOCATION");
    EXPECT_TRUE(row.errorMessage.starts_with(
        "cannot tell the two sides apart: the destination's folders cannot be listed: "))
        << row.errorMessage;
    EXPECT_TRUE(files(id).empty());
    EXPECT_EQ(snapshot(dropTree_), before);
    EXPECT_EQ(snapshot(tree_), sourceBefore);
  }
}

// A chrooted account's "/" is its own folder, not this machine's, and a read-only share or a
// server's root is no local folder either: jobs between them and an unrelated local folder
// run, the markers deleted on both sides. The jail's root and the read-only share take no
// file, so there the markers written through the other side prove the two apart.
TEST_F(PeerJobs, AChrootedRootIsNotEveryLocalFolder) {
  const fs::path here = fs::path(dir_) / "here";
  writeFile(jailTree_ / "from-jail.txt", "jail");
  ASSERT_NO_FATAL_FAILURE(giveTo(jailTree_, env_->sftp.get("SFTP_CHROOT_USER")));
  writeFile(roTree_ / "shared/doc.txt", "read-only");
  writeFile(here / "to-ftp" / name_ / "up.txt", "ftp");
  writeFile(here / "to-jail/files" / name_ / "in-jail.txt", "into the jail");
  writeFile(here / "to-dav" / name_ / "served.txt", "served");
  fs::create_directories(here / "from-jail");
  fs::create_directories(here / "from-share");
  struct Case {
    const char* name;
    protocol::Endpoint src, dst;
    const char* mode;
    fs::path copied;
    const char* content;
  };
  const std::vector<Case> cases = {
      {"from the SFTP jail's root", jailed("/"), local(here / "from-jail"), "copy_overwrite",
       here / "from-jail/files" / name_ / "from-jail.txt", "jail"},
      {"into the FTP chroot's root", local(here / "to-ftp"), ftp("/"), "move_overwrite",
       ftpTree_ / "up.txt", "ftp"},
      {"into the SFTP jail's root", local(here / "to-jail"), jailed("/"), "sync_update",
       jailTree_ / "in-jail.txt", "into the jail"},
      {"from a read-only share", smbShare("SMB_READONLY_SHARE", name_), local(here / "from-share"),
       "copy", here / "from-share/shared/doc.txt", "read-only"},
      {"into the WebDAV server's root", local(here / "to-dav"), dav("/"), "copy_overwrite",
       davTree_ / "served.txt", "served"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = run(pair(c.src, c.dst, c.mode));
    auto row = job(id);
    EXPECT_EQ(row.state, "COMPLETED") << row.errorMessage;
    EXPECT_EQ(readFile(c.copied), c.content);
  }
  EXPECT_FALSE(fs::exists(here / "to-ftp" / name_ / "up.txt")) << "moved";
  for (const std::string& side :
       {here.string(), env_->ftp.get("ROOT"), env_->sftp.get("SFTP_CHROOT_JAIL"),
        env_->smb.get("SMB_READONLY_ROOT"), env_->dav.get("ROOT")})
    for (const auto& e : fs::recursive_directory_iterator(side))
      EXPECT_FALSE(isPlaceMarker(e.path().string())) << e.path();
}

// The markers that a killed run left (in a base, or deeper where it was proving a side apart)
// are deleted by the pair's next run, whatever its mode, and never copied; a file of the
// user's whose name merely starts like a marker's, another pair's among them, is copied as any
// other file.
TEST_F(PeerJobs, AMarkerAnEarlierRunLeftIsDeletedByThePairsNextRunAndNeverCopied) {
  for (const char* mode : {"copy", "copy_overwrite", "sync_mirror"}) {
    SCOPED_TRACE(mode);
    const fs::path src = ftpTree_ / mode;
    const fs::path dst = fs::path(dir_) / mode;
    writeFile(src / "a.txt", "alpha");
    fs::create_directories(dst / "in");
    const std::string id = pair(ftp("/" + name_ + "/" + mode), local(dst), mode);
    const std::string own = placeMarkerTag(id);
    const std::string other = placeMarkerTag("another pair") + "0123456789abcdef";
    for (const fs::path& f :
         {src / (own + "dead1"), dst / (own + "dead2"), dst / "in" / (own + "dead3")})
      writeFile(f, "");
    writeFile(src / other, "");
    writeFile(src / ".varnel-place-notes.txt", "mine");
    ASSERT_NO_FATAL_FAILURE(giveTo(ftpTree_, env_->ftp.get("USER")));

    auto row = job(run(id));
    EXPECT_EQ(row.state, "COMPLETED") << row.errorMessage;
    EXPECT_EQ(row.doneFiles, 3);
    const std::map<std::string, std::string> expected{
        {"a.txt", "file:alpha"}, {other, "file:"}, {".varnel-place-notes.txt", "file:mine"}};
    auto copied = expected;
    copied.emplace("in", "dir");
    EXPECT_EQ(snapshot(dst), copied);
    EXPECT_EQ(snapshot(src), expected);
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
