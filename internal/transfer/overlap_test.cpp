/*
 * Checks when two transfer sides count as one place and when that verdict can be relied on. Each
 * case builds two endpoints, turns them into Places with locate, and hands these to overlap or
 * pathsComparable. The handler passed to locate is null, so no server is asked for a canonical
 * path and remote paths count as written. The first two tests are tables of addresses and paths;
 * the last one needs real folders on disk.
 */
#include "internal/transfer/overlap.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/database/db_testing.hpp"
#include "internal/testing/temp_dir.hpp"

namespace varnel::transfer {
namespace {

namespace fs = std::filesystem;

// Address literals need no resolver, so the table never waits on a name server.
protocol::Endpoint remote(std::string protocol, std::string path, std::string host = "192.0.2.1",
                          int port = 0, std::string user = "u") {
  // Port 0 means that none was given; the LOCALHOST row expects it to equal an explicit 22 for
  // sftp.
  protocol::Endpoint ep;
  ep.Protocol = std::move(protocol);
  ep.Path = std::move(path);
  ep.Host = std::move(host);
  ep.Port = port;
  ep.User = std::move(user);
  return ep;
}

protocol::Endpoint local(const fs::path& path) {
  protocol::Endpoint ep;
  ep.Protocol = "local";
  ep.Path = path.string();
  return ep;
}

// Both sides are located afresh on each call, so a local folder must exist beforehand to be
// identified by device and inode.
bool sameLocation(const protocol::Endpoint& src, const protocol::Endpoint& dst) {
  auto ctx = base::Context::background();
  return overlap(locate(ctx, nullptr, src), locate(ctx, nullptr, dst));
}

TEST(SameLocation, RemoteSides) {
  struct Case {
    protocol::Endpoint src, dst;
    bool overlap;
  };
  const Case cases[] = {
      {remote("sftp", "/data"), remote("sftp", "/data/"), true},
      {remote("sftp", "/data"), remote("sftp", "/data/in"), true},
      {remote("sftp", "/data/in/x"), remote("sftp", "/data"), true},
      {remote("sftp", "/data"), remote("sftp", "/database"), false},
      {remote("sftp", "/data/a"), remote("sftp", "/data/b"), false},
      {remote("sftp", "/"), remote("sftp", "/srv"), true},
      {remote("sftp", "/data", "LOCALHOST", 22), remote("sftp", "/data/in", "localhost", 0), true},
      {remote("sftp", "/data", "localhost"), remote("sftp", "/data", "127.0.0.1"), true},
      {remote("sftp", "/data"), remote("sftp", "/data", "192.0.2.1", 2222), false},
      {remote("sftp", "/data"), remote("sftp", "/data", "192.0.2.2"), false},
      {remote("sftp", "/data"), remote("sftp", "/data", "192.0.2.1", 0, "v"), false},
      {remote("sftp", "/data"), remote("ftp", "/data"), false},
      {remote("smb", "Share\\Data"), remote("smb", "share/data/in"), true},
      {remote("s3", "bucket"), remote("s3", "bucket/prefix/"), true},
      {remote("s3", "bucket/a"), remote("s3", "bucket/ab"), false},
      {remote("ftp", ""), remote("ftp", "in"), true},
      {remote("sftp", "/data"), local("/data"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src.Protocol + ":" + c.src.Path + " -> " + c.dst.Protocol + ":" + c.dst.Path);
    EXPECT_EQ(sameLocation(c.src, c.dst), c.overlap);
  }
}

// Where a side on this machine may name its folders its own way (a share, a chroot, another
// account or protocol), the paths cannot tell two sides apart.
TEST(SameLocation, PathsComparableOnlyInOneNamespace) {
  struct Case {
    protocol::Endpoint a, b;
    bool comparable;
  };
  const Case cases[] = {
      {local("/data"), local("/srv"), true},
      {local("/data"), remote("sftp", "/data"), true},
      {local("/data"), remote("sftp", "/data", "127.0.0.1"), false},
      {remote("smb", "share/data", "127.0.0.1"), local("/data"), false},
      {remote("sftp", "/data", "127.0.0.1"), remote("sftp", "/srv", "127.0.0.2"), true},
      {remote("sftp", "/data", "127.0.0.1"), remote("ftp", "/data", "127.0.0.1"), false},
      {remote("sftp", "/data", "127.0.0.1"), remote("sftp", "/data", "127.0.0.1", 0, "v"), false},
      {remote("smb", "one/data", "127.0.0.1"), remote("smb", "two/data", "127.0.0.1"), false},
      {remote("smb", "One/data"), remote("smb", "one/in"), true},
      {remote("sftp", "/data"), remote("ftp", "/data", "192.0.2.2"), true},
      {remote("sftp", "/data", ""), remote("smb", "share/data", ""), true},
  };
  auto ctx = base::Context::background();
  for (const auto& c : cases) {
    // The host belongs in this trace because the second and third rows differ in nothing else.
    SCOPED_TRACE(c.a.Protocol + ":" + c.a.Host + c.a.Path + " / " + c.b.Protocol + ":" + c.b.Host +
                 c.b.Path);
    EXPECT_EQ(pathsComparable(locate(ctx, nullptr, c.a), locate(ctx, nullptr, c.b)), c.comparable);
  }
}

TEST(SameLocation, LocalSidesByRealPath) {
  varnel::testing::TempDir tmp;
  fs::path root = tmp.path();
  fs::create_directories(root / "data/in");
  fs::create_directories(root / "other");
  // The link gives one folder a second spelling, so comparing the texts alone would miss the
  // match.
  fs::create_symlink(root / "data", root / "link");
  EXPECT_TRUE(sameLocation(local(root / "data"), local(root / "link")));
  // Here the nesting shows only if the folders above link/in include the inode of data.
  EXPECT_TRUE(sameLocation(local(root / "link/in"), local(root / "data")));
  EXPECT_TRUE(sameLocation(local(root / "data/./in/.."), local(root / "data")));
  EXPECT_FALSE(sameLocation(local(root / "data"), local(root / "other")));
  EXPECT_FALSE(sameLocation(local(root / "link/in"), local(root / "other")));
}

}  // namespace
}  // namespace varnel::transfer
