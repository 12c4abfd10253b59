/*
 * Makes a folder path by recursing up to an ancestor that exists, then creating each missing level
 * on the way back.
 */
#include "internal/platform/mkdir.hpp"

#include <sys/stat.h>
#include <cerrno>

namespace varnel::platform {

namespace {

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

base::Status mkdirAll(const std::string& path, mode_t mode) {
  if (isDir(path)) return {};
  if (exists(path)) return base::fail(base::errnoError(ENOTDIR, "mkdir " + path));

  // Parent first; trailing slashes do not make a parent.
  auto end = path.find_last_not_of('/');
  if (end != std::string::npos) {
    auto slash = path.rfind('/', end);
    // A slash at index 0 is the root, which needs no creating. For "/a/b/" the search starts at
    // the b, so the parent is "/a".
    if (slash != std::string::npos && slash > 0) {
      auto parent = path.substr(0, slash);
      if (auto made = mkdirAll(parent, mode); !made) return made;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved at once, because the stat inside isDir() may overwrite errno.
    int err = errno;
    // Another process may have made it meanwhile.
    if (err == EEXIST && isDir(path)) return {};
    return base::fail(base::errnoError(err, "mkdir " + path));
  }
  return {};
}

}  // namespace varnel::platform
