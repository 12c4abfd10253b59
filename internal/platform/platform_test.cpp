/*
 * Checks the choice of data folder and the recursive folder creation against the real environment
 * and file system. The first test rewrites the variables of its own process for each row; the
 * others work in a scratch folder that the fixture makes and removes around each test.
 */
#include <sys/stat.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/platform/datadir.hpp"
#include "internal/platform/mkdir.hpp"

namespace varnel::platform {
namespace {

namespace fs = std::filesystem;

void setOrUnset(const char* name, const char* value) {
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

TEST(DataDir, FollowsTheFirstNonEmptyVariable) {
  struct Case {
    const char* local;
    const char* app;
    const char* xdg;
    const char* home;
    std::string want;
  };
  // Each row sets all four variables, so nothing carries over from the row before. Null stands for
  // unset and "" for set but empty; both must fall through alike.
  const Case cases[] = {
      {"/l", "/a", "/x", "/h", "/l/VarnelHandler"},
      {nullptr, "/a", "/x", "/h", "/a/VarnelHandler"},
      {"", "/a/", "/x", "/h", "/a/VarnelHandler"},
      {"", "", "/x", "/h", "/x/VarnelHandler"},
      {nullptr, nullptr, "", "/h", "/h/.local/share/VarnelHandler"},
      {nullptr, nullptr, nullptr, "", "VarnelHandler"},
      {nullptr, nullptr, nullptr, nullptr, "VarnelHandler"},
  };
  for (const auto& c : cases) {
    setOrUnset("LOCALAPPDATA", c.local);
    setOrUnset("APPDATA", c.app);
    setOrUnset("XDG_DATA_HOME", c.xdg);
    setOrUnset("HOME", c.home);
    EXPECT_EQ(dataDir(), c.want);
  }
}

class MkdirAll : public ::testing::Test {
 protected:
  void SetUp() override {
    // The PID keeps test processes that run at the same time apart; a folder left by an earlier
    // process with the same PID is cleared below.
    root_ = fs::temp_directory_path() / ("platform_test_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(MkdirAll, CreatesParentsWithModeAndAcceptsExisting) {
  ::umask(022);
  auto deep = (root_ / "a/b/c").string();
  ASSERT_TRUE(mkdirAll(deep, 0750));
  struct stat st {};
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  // The umask 022 takes away write permission for group and others, which 0750 does not grant, so
  // the mode arrives unchanged.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat((root_ / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_TRUE(mkdirAll(deep, 0750));
  // The path now exists, so the trailing slash is settled by the first stat and no parent is
  // worked out.
  EXPECT_TRUE(mkdirAll(deep + "/", 0750));
}

TEST_F(MkdirAll, AFileInTheWayFails) {
  auto file = root_ / "f";
  std::ofstream(file) << "x";
  auto made = mkdirAll(file.string(), 0750);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "mkdir " + file.string() + ": not a directory");

  // stat fails for a path below a file, so mkdirAll() recurses to the parent, finds the file there
  // and names it in the error instead of "sub".
  auto below = mkdirAll((file / "sub").string(), 0750);
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().message(), "mkdir " + file.string() + ": not a directory");
}

}  // namespace
}  // namespace varnel::platform
