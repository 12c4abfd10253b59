// The publisher's version manifest, and what the update checker takes from it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/update/manifest.hpp"
#include "internal/update/status.hpp"
#include "internal/update/version.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace update = varnel::update;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto info = update::decodeManifest(body);
  if (!info) return 0;
  update::CheckStatus status;
  status.Current = "1.4.2";
  status.Latest = info->Version;
  status.ReleaseDate = info->ReleaseDate;
  status.DownloadURL = info->DownloadURL;
  status.Changelog = info->Changelog;
  status.Available = update::isNewer(info->Version, status.Current);
  // Newer is a strict order: a version is never newer than itself.
  if (update::isNewer(info->Version, info->Version)) __builtin_trap();
  (void)status.downloadLink();
  (void)status.json();
  return 0;
}
