/*
 * Turns a check's outcome into the JSON answer and decides whether the download address may become
 * a link.
 */
#include "internal/update/status.hpp"

#include <nlohmann/json.hpp>

#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"

namespace varnel::update {

namespace {

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";
constexpr std::string_view kHttps = "https://";

}  // namespace

std::string CheckStatus::json() const {
  // The ordered type writes members in insertion order, which the callers' expected text relies
  // on; plain json would sort the keys.
  nlohmann::ordered_json j;
  j["update_available"] = Available;
  j["current_version"] = Current;
  j["latest_version"] = Latest;
  if (!ReleaseDate.empty()) j["release_date"] = ReleaseDate;
  if (!DownloadURL.empty()) j["download_url"] = DownloadURL;
  if (!Changelog.empty()) j["changelog"] = Changelog;
  j["last_check"] = LastCheck ? base::formatRFC3339Nano(*LastCheck) : std::string(kZeroTime);
  if (!Error.empty()) j["error"] = Error;
  return base::encodeJson(j);
}

std::string CheckStatus::downloadLink() const {
  return isSafeDownloadURL(DownloadURL) ? DownloadURL : std::string();
}

bool isSafeDownloadURL(std::string_view url) {
  if (url.size() <= kHttps.size()) return false;
  return base::toLower(url.substr(0, kHttps.size())) == kHttps;
}

}  // namespace varnel::update
