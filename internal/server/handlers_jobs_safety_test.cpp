// Runs started through the running server that must not lose data or hide what they left
// out: a destination that is the source by another route (a bind mount), and a source folder
// the server cannot read.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <cerrno>
#include <cstring>

#include "internal/protocol/local_testing.hpp"
#include "internal/server/job_pages_testing.hpp"
#include "internal/testing/peer_skip.hpp"
#include "internal/transfer/engine/engine.hpp"

namespace varnel::server {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using testing::TestServer;

// The pair's newest job once it has ended.
std::string endedJob(TestServer& ts) {
  const auto& qs = ts.server().queries();
  std::string id;
  EXPECT_TRUE(waitFor([&] {
    auto rows = qs.ListJobsPaginated(base::Context::background(), {.Limit = 1, .Offset = 0});
    if (!rows || rows->empty()) return false;
    id = (*rows)[0].ID;
    auto s = jobState(ts, id);
    return (s == "COMPLETED" || s == "FAILED") && !ts.server().engine()->IsRunning(id);
  }));
  return id;
}

// A bind mount, undone before the server's folder (which holds both ends) is removed.
class BindMount {
 public:
  BindMount(const fs::path& from, const fs::path& to) : to_(to) {
    ok_ = ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~BindMount() {
    if (ok_) ::umount2(to_.c_str(), MNT_DETACH);
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
  bool ok() const { return ok_; }

 private:
  fs::path to_;
  bool ok_ = false;
};

TEST(JobSafety, ADestinationThatIsTheSourceByABindMountIsRefused) {
  if (::geteuid() != 0) VN_SKIP_FOR_WANT_OF_PEER("a bind mount needs root");
  TestServer ts;
  auto c = ts.signedIn();
  LocalPair pair = makeLocalPair(ts);
  writeFile(pair.src / "a.txt", std::string(50000, 'a'));
  writeFile(pair.src / "in/b.txt", "bravo");
  BindMount bound(pair.src, pair.dst);
  ASSERT_TRUE(bound.ok()) << std::strerror(errno);
  ASSERT_TRUE(ts.db()->exec(base::Context::background(),
                            "UPDATE transfer_pairs SET mode = 'copy_overwrite' WHERE id = ?",
                            {pair.pairID}));

  auto r = post(c, "/api/pairs/" + pair.pairID + "/run");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = endedJob(ts);
  auto job = ts.server().queries().GetJob(base::Context::background(), id);
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->State, "FAILED");
  EXPECT_EQ(job->ErrorCode, "SAME_LOCATION");
  EXPECT_EQ(readFile(pair.src / "a.txt"), std::string(50000, 'a'));
  EXPECT_EQ(readFile(pair.src / "in/b.txt"), "bravo");
  auto page = c.get("/jobs/" + id);
  EXPECT_THAT(page.body, HasSubstr("Same Location"));
  EXPECT_THAT(page.body, HasSubstr("Source and destination overlap: " + pair.src.string() +
                                   " and " + pair.dst.string()));
}

// Gives a folder its owner's permissions back before the server's folder is removed.
class Unlock {
 public:
  explicit Unlock(fs::path dir) : dir_(std::move(dir)) {}
  ~Unlock() { fs::permissions(dir_, fs::perms::owner_all); }
  Unlock(const Unlock&) = delete;
  Unlock& operator=(const Unlock&) = delete;

 private:
  fs::path dir_;
};

// A source folder that cannot be read shows on the job page as a skipped row with its cause,
// and in the job's skipped count. (Run as root, the server gives up root's override of file
// permissions: every thread it starts inherits that from the test's.)
TEST(JobSafety, AnUnreadableSourceFolderShowsOnTheJobPage) {
  protocol::testing::WithoutFileAccessOverride unprivileged;
  ASSERT_TRUE(unprivileged.ok());
  TestServer ts;
  auto c = ts.signedIn();
  LocalPair pair = makeLocalPair(ts);
  writeFile(pair.src / "open/a.txt", "a");
  writeFile(pair.src / "locked/b.txt", "b");
  Unlock unlock(pair.src / "locked");
  fs::permissions(pair.src / "locked", fs::perms::none);

  auto r = post(c, "/api/pairs/" + pair.pairID + "/run");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = endedJob(ts);
  EXPECT_EQ(jobState(ts, id), "COMPLETED");
  auto page = c.get("/jobs/" + id);
  EXPECT_THAT(page.body, HasSubstr("(1 skipped)"));
  auto rows = c.get("/api/jobs/" + id + "/files");
  EXPECT_THAT(rows.body, HasSubstr("<div class=\"file-path\">locked</div>"));
  EXPECT_THAT(rows.body, HasSubstr("folder could not be read: open " +
                                   (pair.src / "locked").string() + ": permission denied"));
}

}  // namespace
}  // namespace varnel::server
