#pragma once

// Test support shared by every package's tests (internal/testing): this temp folder, loopback
// sockets, the tests/peers launcher, the log capture and the fake clock. Never in production code.

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace varnel::testing {

// A private folder below the system's temp folder ("<prefix>-XXXXXX"), removed with everything
// in it when the object goes. Throws when the folder cannot be made, which fails the test.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "varnel") {
    std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string string() const { return path_.string(); }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// A 1 MiB tmpfs mounted on dir while it lives (root only), for a destination that fills up.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(std::string dir) : dir_(std::move(dir)) {
    std::string mount = "mount -t tmpfs -o size=1m tmpfs " + dir_ + " 2>/dev/null";
    mounted_ = std::system(mount.c_str()) == 0;
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  ~SmallTmpfs() {
    if (mounted_) (void)std::system(("umount -l " + dir_).c_str());
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

}  // namespace varnel::testing
