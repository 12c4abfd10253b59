#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/protocol/curl/curl_util.hpp"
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

// One response of a PROPFIND answer.
struct Member {
  std::string name;  // empty when the response carries no usable properties
  bool isDir = false;
  std::int64_t size = 0;
  base::SysTime modTime{};  // unknown (zero) when unreadable or beyond the clock
  std::string path;         // decoded server path, without a trailing "/"
};

// Reads a multistatus answer as its bytes arrive, keeping only its responses, so an answer
// costs no copy of itself in memory. shown names the request in the error "PROPFIND %s:
// malformed multistatus answer".
class MultistatusParser {
 public:
  explicit MultistatusParser(std::string shown);
  ~MultistatusParser();
  MultistatusParser(const MultistatusParser&) = delete;
  MultistatusParser& operator=(const MultistatusParser&) = delete;

  // The next bytes of the answer.
  base::Status feed(std::string_view bytes);
  // The responses in their order, once the answer ended.
  base::Result<std::vector<Member>> finish();

 private:
  struct State;
  base::Status parse(std::string_view bytes, bool last);
  base::Status malformed() const;
  std::unique_ptr<State> st_;
};

// The responses of a whole multistatus answer in their order (see MultistatusParser).
base::Result<std::vector<Member>> parseMultistatus(std::string_view body, std::string_view shown);

}  // namespace webdav
}  // namespace varnel::protocol
