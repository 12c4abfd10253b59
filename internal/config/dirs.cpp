/*
 * Locates the data folder and, as Load's last step, makes the folders that the finished
 * configuration names.
 */
#include "internal/base/slashpath.hpp"
#include "internal/config/config.hpp"
#include "internal/platform/datadir.hpp"
#include "internal/platform/mkdir.hpp"

namespace varnel::config {

std::string DataDir() {
  return platform::dataDir();
}

base::Status ensureDirectories(const Config& cfg) {
  for (const auto& dir : {base::dirName(cfg.Database.Path), cfg.Transfer.TempDir}) {
    // A database path without a folder part, or an unset temp_dir, needs nothing made.
    if (dir.empty() || dir == ".") continue;
    // The first failure ends the loop; folders already made stay.
    if (auto made = platform::mkdirAll(dir, 0700); !made)
      return std::unexpected(made.error().wrapf("creating {}", dir));
  }
  return {};
}

}  // namespace varnel::config
