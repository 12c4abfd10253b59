#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/base/embed.hpp"
#include "internal/base/time_source.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/http/router.hpp"

namespace varnel::http {

// "text/javascript; charset=utf-8" for "a.js"; "application/octet-stream" when unknown.
std::string mimeType(std::string_view path);

// Serves an embedded tree: MIME type by extension, ETag and Last-Modified with their
// conditional requests, and single byte ranges. Folders are not listed.
class FileServer {
 public:
  // modTime stands for every file (embedded files have none of their own).
  explicit FileServer(const base::embed::Tree& tree, base::SysTime modTime = base::systemNow());

  // Serves the file at path (relative to the tree); 404 when there is none.
  void serve(const Request& request, Response& response, std::string_view path) const;
  // For a route ending in "*": serves the rest of the path.
  Handler handler() const {
    return [this](Request& q, Response& r) { serve(q, r, q.pathParam("*")); };
  }

 private:
  const base::embed::Tree& tree_;
  std::int64_t modSeconds_;
  std::string lastModified_;
  std::map<std::string, std::string, std::less<>> etags_;
};

// Reads the "Mon, 02 Jan 2006 15:04:05 GMT" form (formatHttpDate in headers.hpp writes it).
std::optional<std::int64_t> parseHttpDate(std::string_view text);

}  // namespace varnel::http
