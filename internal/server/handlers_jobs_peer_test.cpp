// Runs started through the running server against the real vsftpd of tests/peers (as root, on
// 127.0.0.1): two sides that are one folder, or one inside the other, seen through a chrooted
// FTP account.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "internal/server/job_pages_testing.hpp"
#include "internal/testing/peer_server.hpp"
#include "internal/testing/peer_skip.hpp"
#include "internal/transfer/engine/engine.hpp"

namespace varnel::server {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using testing::TestServer;

// Adds the connection through the connection form, as a user does (the server seals the
// password); its id.
std::string addConnection(TestServer& ts, testing::Client& c, const testing::Fields& fields) {
  EXPECT_EQ(c.postForm("/connections/new", fields).status, 303);
  auto rows = ts.server().queries().ListConnections(base::Context::background());
  EXPECT_TRUE(rows) << rows.error().message();
  for (const auto& row : rows.value_or(std::vector<database::queries::Connection>{}))
    if (row.Name == fields.front().second) return row.ID;
  return "";
}

// An FTP account chrooted to a folder and a local connection to the same folder: a move that
// overwrites from the account onto the folder, and a plain copy of a folder inside it into the
// account's view of its parent, started from the web, are refused before a byte changes.
TEST(JobSafetyPeers, AFolderSeenThroughAChrootedFtpAccountIsRefused) {
  if (::geteuid() != 0) VN_SKIP_FOR_WANT_OF_PEER("the FTP peer runs as root");
  varnel::testing::PeerServer ftp("ftp-server.sh");
  ASSERT_TRUE(ftp.start()) << ftp.error();
  const fs::path data = fs::path(ftp.get("ROOT")) / "data";
  writeFile(data / "a.txt", std::string(50000, 'a'));
  writeFile(data / "in/b.txt", "bravo");
  const passwd* pw = ::getpwnam(ftp.get("USER").c_str());
  ASSERT_NE(pw, nullptr);
  for (const fs::path& p : {data, data / "a.txt", data / "in", data / "in/b.txt"})
    ASSERT_EQ(::chown(p.c_str(), pw->pw_uid, pw->pw_gid), 0) << p;

  TestServer ts;
  auto c = ts.signedIn();
  const std::string remote = addConnection(ts, c,
                                           {{"name", "Chrooted"},
                                            {"protocol", "ftp"},
                                            {"host", "127.0.0.1"},
                                            {"port", ftp.get("EXPLICIT_PORT")},
                                            {"base_path", "/"},
                                            {"username", ftp.get("USER")},
                                            {"password", ftp.get("PASS")},
                                            {"enabled", "on"}});
  ASSERT_FALSE(remote.empty());
  const auto pair = makeLocalPair(ts);
  struct Case {
    const char* name;
    bool remoteSource;  // else the account is the destination
    std::string srcPath, dstPath;
    const char* mode;
  };
  const Case cases[] = {
      {"a move onto the folder", true, "/data", data.string(), "move_overwrite"},
      {"a copy into the folder's parent", false, (data / "in").string(), "/data", "copy"},
  };
  std::string lastJob;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string& src = k.remoteSource ? remote : pair.connectionID;
    const std::string& dst = k.remoteSource ? pair.connectionID : remote;
    ASSERT_TRUE(ts.db()->exec(
        base::Context::background(),
        "UPDATE transfer_pairs SET src_connection_id = ?, src_protocol = ?, src_path = ?, "
        "dst_connection_id = ?, dst_protocol = ?, dst_path = ?, mode = ? WHERE id = ?",
        {src, k.remoteSource ? "ftp" : "local", k.srcPath, dst, k.remoteSource ? "local" : "ftp",
         k.dstPath, k.mode, pair.pairID}));

    auto r = post(c, "/api/pairs/" + pair.pairID + "/run");
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string previous = lastJob;
    std::string id;
    ASSERT_TRUE(waitFor([&] {
      auto rows = ts.server().queries().ListJobsPaginated(base::Context::background(),
                                                          {.Limit = 1, .Offset = 0});
      if (!rows || rows->empty()) return false;
      id = (*rows)[0].ID;
      auto state = jobState(ts, id);
      return id != previous && (state == "COMPLETED" || state == "FAILED") &&
             !ts.server().engine()->IsRunning(id);
    }));
    lastJob = id;
    auto job = ts.server().queries().GetJob(base::Context::background(), id);
    ASSERT_TRUE(job) << job.error().message();
    EXPECT_EQ(job->State, "FAILED");
    EXPECT_EQ(job->ErrorCode, "SAME_LOCATION");
    EXPECT_EQ(readFile(data / "a.txt"), std::string(50000, 'a'));
    EXPECT_EQ(readFile(data / "in/b.txt"), "bravo");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(ftp.get("ROOT")))
      ++entries;
    EXPECT_EQ(entries, 4u) << "nothing written, no marker left";
    auto page = c.get("/jobs/" + id);
    EXPECT_THAT(page.body,
                HasSubstr("Source and destination overlap: " + k.srcPath + " and " + k.dstPath));
  }
}

}  // namespace
}  // namespace varnel::server
