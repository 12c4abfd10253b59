/*
 * Derives the data folder from the environment afresh at each call, keeping no cached result and
 * leaving the disk alone.
 */
#include "internal/platform/datadir.hpp"

#include <cstdlib>
#include <string_view>

#include "internal/base/slashpath.hpp"

namespace varnel::platform {

namespace {

constexpr std::string_view kFolder = "VarnelHandler";

// An unset variable and an empty one mean the same.
std::string_view env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

std::string dataDir() {
  for (const char* name : {"LOCALAPPDATA", "APPDATA", "XDG_DATA_HOME"}) {
    // An empty value falls through to the next name: LOCALAPPDATA="" with APPDATA="/a/" gives
    // "/a/VarnelHandler", without a doubled slash.
    if (auto base = env(name); !base.empty()) return base::joinPath({base, kFolder});
  }
  if (auto home = env("HOME"); !home.empty()) {
    return base::joinPath({home, ".local/share", kFolder});
  }
  return std::string(kFolder);
}

}  // namespace varnel::platform
