#pragma once

#include <any>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/http/form.hpp"
#include "internal/http/headers.hpp"
#include "internal/http/multipart.hpp"

namespace varnel::http {

// Multipart bodies are taken into memory up to this many bytes unless a caller says less.
inline constexpr std::size_t kDefaultMultipartMemory = 32 << 20;

// Where a body that the handler reads itself comes from: the connection behind the request.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The whole body when it is at most limit bytes; "request body too large" (kind Invalid)
  // when it is longer, read no further than the limit.
  virtual base::Result<std::string> read(std::size_t limit) = 0;
};

class Request {
 public:
  std::string method;    // "GET"
  std::string target;    // as sent: "/pairs?page=2"
  std::string path;      // the target's path, percent-decoded
  std::string rawPath;   // the target's path as sent
  std::string rawQuery;  // after "?", as sent
  Headers headers;
  // Read by the server before the handler runs, except on routes whose handler reads it
  // itself (readBody).
  mutable std::string body;
  std::string remoteAddr;  // the connection's peer, "host:port" ("[::1]:port" for IPv6)
  bool tls = false;
  std::string requestId;  // set by the request-id filter
  // Cancelled when the client hangs up or the server shuts down.
  base::Context ctx = base::Context::background();
  // Path parameters of the matched route ({id} and the rest of a "*" pattern).
  std::vector<std::pair<std::string, std::string>> params;
  // Per-request values that filters hand to handlers (the session, a new CSRF token).
  std::map<std::string, std::any, std::less<>> values;

  // Fills path, rawPath and rawQuery from target; false when the path cannot be decoded.
  bool setTarget(std::string targetText);

  // For the server: the body stays on the connection until readBody; the forms read it with
  // defaultLimit.
  void deferBody(BodySource* source, std::size_t defaultLimit);
  // Reads a deferred body of at most limit bytes into body; an error when it is longer or
  // cannot be read. A body the server already read is simply there.
  base::Status readBody(std::size_t limit) const;

  std::string pathParam(std::string_view name) const;
  const Values& query() const;
  std::string queryValue(std::string_view name) const { return query().get(name); }
  // Body fields of an urlencoded or multipart post (nothing for other bodies or methods).
  const Values& postForm() const;
  std::string postFormValue(std::string_view name) const { return postForm().get(name); }
  // The body field when there is one, else the query value.
  std::string formValue(std::string_view name) const;
  // The multipart body, parsed once; maxBytes caps the parts' data on the first call.
  const base::Result<MultipartForm>& multipart(
      std::size_t maxBytes = kDefaultMultipartMemory) const;

  std::optional<std::string> cookie(std::string_view name) const;
  // The peer's address without the port.
  std::string remoteHost() const;
  // The media type of Content-Type, lower-case, without parameters.
  std::string mediaType() const;

  template <typename T>
  const T* value(std::string_view key) const {
    auto it = values.find(key);
    return it == values.end() ? nullptr : std::any_cast<T>(&it->second);
  }

 private:
  BodySource* bodySource_ = nullptr;
  std::size_t defaultBodyLimit_ = 0;
  mutable bool bodyRead_ = false;
  mutable std::optional<Values> query_;
  mutable std::optional<Values> postForm_;
  mutable std::optional<base::Result<MultipartForm>> multipart_;
};

// Splits a Cookie header into its pairs (quotes around values removed).
std::vector<std::pair<std::string, std::string>> parseCookies(std::string_view header);

}  // namespace varnel::http
