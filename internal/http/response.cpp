/*
 * Builds Set-Cookie values and holds a response's body, either owned, borrowed as static bytes, or
 * sent in pieces through a sink. Without streaming, bodyView() gives the finished body. With
 * streaming, startStream() sends the headers once, after which write() collects bytes and flush()
 * hands them on. The helpers at the end fill in security headers, errors and redirects.
 */
#include "internal/http/response.hpp"

#include <fmt/format.h>

#include <ctime>

namespace varnel::http {

namespace {

// Returns null for Default, which makes formatCookie leave the attribute out.
const char* sameSiteText(SameSite s) {
  switch (s) {
    case SameSite::Lax:
      return "Lax";
    case SameSite::Strict:
      return "Strict";
    case SameSite::None:
      return "None";
    case SameSite::Default:
      break;
  }
  return nullptr;
}

}  // namespace

namespace {

// Drops the bytes a cookie value cannot carry; quotes a value with a blank or a comma.
std::string cookieValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F && c != '"' && c != ';' && c != '\\') out += c;
  }
  // The added quotes cannot clash with the content, since the loop dropped any inner ones: the
  // value a;b c becomes "ab c" in quotes.
  if (out.find_first_of(" ,") != std::string::npos) return "\"" + out + "\"";
  return out;
}

}  // namespace

std::string formatCookie(const Cookie& c) {
  std::string out = c.name + "=" + cookieValue(c.value);
  if (!c.path.empty()) out += "; Path=" + c.path;
  if (!c.domain.empty()) out += "; Domain=" + c.domain;
  if (c.expires)
    out += "; Expires=" + formatHttpDate(std::chrono::system_clock::to_time_t(*c.expires));
  if (c.maxAge > 0) out += fmt::format("; Max-Age={}", c.maxAge);
  // Any negative maxAge is written as 0; a maxAge of 0 itself matches neither line and adds
  // nothing.
  if (c.maxAge < 0) out += "; Max-Age=0";
  if (c.httpOnly) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  if (const char* s = sameSiteText(c.sameSite)) out += fmt::format("; SameSite={}", s);
  return out;
}

void Response::write(std::string_view data) {
  // Static bytes are only a view and cannot grow, so they are copied into body before the append.
  if (staticBody_) {
    body.assign(*staticBody_);
    staticBody_.reset();
  }
  body.append(data);
}

void Response::setStaticBody(std::string_view data) {
  body.clear();
  staticBody_ = data;
}

// The view points into body or the static bytes, so it must not be used after the response is
// changed.
std::string_view Response::bodyView() const {
  return staticBody_ ? *staticBody_ : body;
}

base::Status Response::startStream() {
  if (!sink_) return base::fail("response cannot stream", base::ErrorKind::Unsupported);
  if (streaming_) return {};
  // Set before flush() is called below, since flush() calls startStream() while the flag is false
  // and the two would recurse.
  streaming_ = true;
  VN_TRY(sink_->begin(*this));
  return flush();
}

base::Status Response::flush() {
  if (!streaming_) return startStream();
  if (body.empty()) return {};
  std::string pending = std::move(body);
  // A moved-from string has unspecified content, so body is cleared explicitly. It is empty before
  // send runs, and the next write() starts a new piece.
  body.clear();
  return sink_->send(pending);
}

void setSecurityHeaders(Headers& h, bool tls) {
  h.set("X-Content-Type-Options", "nosniff");
  h.set("X-Frame-Options", "DENY");
  h.set("X-XSS-Protection", "0");
  h.set("Referrer-Policy", "strict-origin-when-cross-origin");
  h.set("Permissions-Policy", "camera=(), microphone=(), geolocation=()");
  h.set("Content-Security-Policy",
        "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' "
        "'unsafe-inline'; img-src 'self' data:; font-src 'self'; connect-src 'self'");
  if (tls) h.set("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
}

void writeError(Response& response, int status, std::string_view message) {
  response.status = status;
  response.headers.set("Content-Type", "text/plain; charset=utf-8");
  response.headers.set("X-Content-Type-Options", "nosniff");
  // setBody also drops a static body, so nothing set earlier shows through the error text.
  response.setBody(std::string(message) + "\n");
}

void redirect(Response& response, std::string_view location, int status) {
  response.status = status;
  response.headers.set("Location", location);
}

}  // namespace varnel::http
