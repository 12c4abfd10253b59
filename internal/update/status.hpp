#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/timefmt.hpp"

namespace varnel::update {

// The outcome of the last check, as the settings page and /api/update/check show it.
struct CheckStatus {
  bool Available = false;
  std::string Current;
  std::string Latest;
  std::string ReleaseDate;
  std::string DownloadURL;
  std::string Changelog;
  std::optional<base::SysTime> LastCheck;  // none before the first check
  std::string Error;

  // One JSON object and a line end: update_available, current_version, latest_version,
  // release_date, download_url, changelog (each of the three only when set), last_check
  // (local RFC 3339, "0001-01-01T00:00:00Z" before the first check), error (when set).
  std::string json() const;
  // The download address when it may be shown as a link (an https:// address), else "".
  std::string downloadLink() const;
};

// Only an https:// address is offered as a link: the manifest is outside input, and a
// javascript: or plain-http address must not reach the page as something to click.
bool isSafeDownloadURL(std::string_view url);

}  // namespace varnel::update
