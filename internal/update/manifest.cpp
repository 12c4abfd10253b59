#include "internal/update/manifest.hpp"

#include <nlohmann/json.hpp>

#include "internal/protocol/curl/curl_util.hpp"

#ifndef VARNEL_UPDATE_URL
#error "VARNEL_UPDATE_URL must be set by the build"
#endif

namespace varnel::update {

namespace {

constexpr std::string_view kBuiltURL = VARNEL_UPDATE_URL;
static_assert(kBuiltURL.starts_with("https://") && kBuiltURL.ends_with("/version.json"),
              "the manifest is fetched over HTTPS from /version.json");

// A member that is absent or null stays empty; any other non-text fails like a typed decode.
base::Status text(const nlohmann::json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_string()) return base::failf("value of \"{}\" is not a string", key);
  out = it->get<std::string>();
  return {};
}

}  // namespace

const std::string_view kManifestURL = kBuiltURL;

FetchResult fetchManifest(const std::string& url, std::chrono::milliseconds timeout,
                          std::size_t maxAnswer) {
  // The whole-exchange limit below bounds the request; its own error text names the time-out.
  auto t = protocol::curl::Transfer::open(
      base::Context::background(),
      {timeout, std::chrono::duration_cast<std::chrono::seconds>(timeout), maxAnswer});
  t->url(url);
  curl_easy_setopt(t->easy(), CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(t->easy(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(t->easy(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(t->easy(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(t->easy(), CURLOPT_MAXREDIRS, 10L);
  // A manifest asked for over HTTPS is never taken from a plain-HTTP redirect.
  curl_easy_setopt(t->easy(), CURLOPT_REDIR_PROTOCOLS_STR,
                   url.starts_with("https://") ? "https" : "http,https");
  FetchResult out;
  if (auto st = t->perform(); !st) {
    out.error = st.error().message();
    return out;
  }
  out.status = t->status();
  out.body = t->body();
  return out;
}

base::Result<VersionInfo> decodeManifest(std::string_view body) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return base::fail(e.what());
  }
  VersionInfo info;
  if (doc.is_null()) return info;
  if (!doc.is_object()) return base::fail("the manifest is not a JSON object");
  VN_TRY(text(doc, "version", info.Version));
  VN_TRY(text(doc, "release_date", info.ReleaseDate));
  VN_TRY(text(doc, "download_url", info.DownloadURL));
  VN_TRY(text(doc, "changelog", info.Changelog));
  return info;
}

}  // namespace varnel::update
