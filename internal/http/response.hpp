#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/http/headers.hpp"

namespace varnel::http {

enum class SameSite { Default, Lax, Strict, None };

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  std::optional<base::SysTime> expires;
  // 0: no Max-Age; below 0: "Max-Age=0" (delete now); above 0: that many seconds.
  int maxAge = 0;
  bool secure = false;
  bool httpOnly = false;
  SameSite sameSite = SameSite::Default;
};

// The Set-Cookie value: "name=value; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax".
std::string formatCookie(const Cookie& cookie);

class Response;

// Where a streamed response goes: the connection behind the request.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // Sends the status line and the headers.
  virtual base::Status begin(const Response& response) = 0;
  // Sends one piece of the body at once.
  virtual base::Status send(std::string_view data) = 0;
};

// A handler fills status, headers and body; the server sends them when the handler returns.
// A streaming handler calls startStream() instead and then write() + flush() as it goes.
class Response {
 public:
  int status = 200;
  Headers headers;
  std::string body;

  void setCookie(const Cookie& cookie) { headers.add("Set-Cookie", formatCookie(cookie)); }
  // Appends to the body, or to the pending stream data once streaming.
  void write(std::string_view data);
  // Replaces the body.
  void setBody(std::string data) {
    staticBody_.reset();
    body = std::move(data);
  }
  // Serves bytes that outlive the response (embedded files) without copying them.
  void setStaticBody(std::string_view data);
  std::string_view bodyView() const;

  bool canStream() const { return sink_ != nullptr; }
  bool streaming() const { return streaming_; }
  // Sends the status and headers now; the body then goes out piece by piece.
  base::Status startStream();
  // Sends what was written since the last flush.
  base::Status flush();

  // For the server: the connection that carries a stream.
  void attachSink(StreamSink* sink) { sink_ = sink; }

 private:
  StreamSink* sink_ = nullptr;
  bool streaming_ = false;
  std::optional<std::string_view> staticBody_;
};

// The fixed security headers of every answer, the HTTP layer's own answers included;
// Strict-Transport-Security only over TLS.
void setSecurityHeaders(Headers& headers, bool tls);

// A plain-text answer: Content-Type "text/plain; charset=utf-8", nosniff, the message and a
// line end.
void writeError(Response& response, int status, std::string_view message);
// Location plus status (303 for the pages' posts).
void redirect(Response& response, std::string_view location, int status);

}  // namespace varnel::http
