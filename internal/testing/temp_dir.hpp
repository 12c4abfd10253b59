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

}  // namespace varnel::testing
