#pragma once

#include <string_view>

#include "internal/base/error.hpp"
#include "internal/http/response.hpp"

namespace varnel::http {

// Server-Sent Events over a streamed response; every write goes out at once.
class EventStream {
 public:
  // Sets the event-stream headers; fails (kind Unsupported) when the response cannot stream.
  static base::Result<EventStream> open(Response& response);

  // ": text" and an empty line.
  base::Status comment(std::string_view text);
  // "event: type", one "data: " line per line of data, an empty line.
  base::Status event(std::string_view type, std::string_view data);

 private:
  explicit EventStream(Response& response) : response_(&response) {}
  base::Status send(std::string_view text);
  Response* response_;
};

}  // namespace varnel::http
