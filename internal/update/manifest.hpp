#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/io.hpp"

namespace varnel::update {

// The publisher's manifest address, fixed at build time (VARNEL_UPDATE_URL); always https
// with the path "/version.json".
extern const std::string_view kManifestURL;

// The manifest: a JSON object whose missing keys read as empty; other keys are ignored.
struct VersionInfo {
  std::string Version;
  std::string ReleaseDate;
  std::string DownloadURL;
  std::string Changelog;
};

// What one GET of the manifest gave: a transport failure, or a status and a body.
struct FetchResult {
  std::string error;  // the client's error text when the exchange failed
  long status = 0;
  std::string body;
};

// One plain GET with a time limit on the whole exchange (redirects included); a body above
// maxAnswer bytes fails with "answer too large".
FetchResult fetchManifest(const std::string& url, std::chrono::milliseconds timeout,
                          std::size_t maxAnswer = base::kMaxAnswerSize);

// Errors carry the decoder's text.
base::Result<VersionInfo> decodeManifest(std::string_view body);

}  // namespace varnel::update
