#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/protocol/curl_util.hpp"
#include "internal/protocol/handler.hpp"

namespace varnel::protocol {

struct WebDAVOptions {
  // Where uploads are spooled to learn their length; empty means the system's temp folder.
  std::string tempDir;
  // A connect limit and a stall limit rather than one limit on the whole exchange, so a
  // large file may take as long as it needs while it keeps moving.
  curl::Limits limits{std::chrono::seconds(30), std::chrono::seconds(30)};
};

std::shared_ptr<Handler> NewWebDAV(WebDAVOptions options);

namespace webdav {

// "/dav/files/u/" -> "/dav/files/u", "dav" -> "/dav", "" and "/" -> "/".
std::string normBase(std::string_view path);
// "%s://%s:%d%s" of scheme (http only on port 80), host, port (443 for 0) and base path.
std::string baseAddress(const Endpoint& ep);

}  // namespace webdav
}  // namespace varnel::protocol
