/*
 * Frames Server-Sent Events on a streamed response. open checks that streaming is possible and
 * sets the headers; comment and event then build one complete frame as text and hand it to send,
 * which writes and flushes it.
 */
#include "internal/http/sse.hpp"

#include <string>

namespace varnel::http {

base::Result<EventStream> EventStream::open(Response& response) {
  if (!response.canStream())
    return base::fail("streaming unsupported", base::ErrorKind::Unsupported);
  response.headers.set("Content-Type", "text/event-stream");
  response.headers.set("Cache-Control", "no-cache");
  response.headers.set("Connection", "keep-alive");
  response.headers.set("X-Accel-Buffering", "no");
  return EventStream(response);
}

base::Status EventStream::comment(std::string_view text) {
  std::string out = ": ";
  out.append(text).append("\n\n");
  return send(out);
}

base::Status EventStream::event(std::string_view type, std::string_view data) {
  std::string out = "event: ";
  out.append(type).append("\n");
  // Empty data still yields one "data: " line, and "a\n" yields two, the second empty, so line
  // ends are kept.
  for (;;) {
    auto eol = data.find('\n');
    out.append("data: ").append(data.substr(0, eol)).append("\n");
    if (eol == std::string_view::npos) break;
    data.remove_prefix(eol + 1);
  }
  out.append("\n");
  return send(out);
}

base::Status EventStream::send(std::string_view text) {
  response_->write(text);
  return response_->flush();
}

}  // namespace varnel::http
