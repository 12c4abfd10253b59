#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/timefmt.hpp"

namespace varnel::email {

// Fails with "invalid header value" when a text that goes into a header line or an SMTP
// command holds CR or LF (it would start a header or command of its own).
base::Status checkLine(std::string_view value);

// RFC 1123 with a numeric zone in local time: "Mon, 02 Jan 2006 15:04:05 -0700".
std::string formatDate(base::SysTime t);

// The header block of a message, blank line included, each line ended by CR LF.
std::string messageHeader(std::string_view from, std::string_view fromName,
                          const std::vector<std::string>& to, std::string_view subject,
                          base::SysTime now);

// Writes message text as SMTP DATA: every line end becomes CR LF, a line starting with "."
// gets a second one, and close() ends the data with "." on a line of its own.
class DotWriter {
 public:
  using Sink = std::function<base::Status(std::string_view)>;
  explicit DotWriter(Sink sink) : sink_(std::move(sink)) {}
  base::Status write(std::string_view text);
  base::Status close();

 private:
  base::Status flush();

  enum class State { LineStart, Data, CR };
  Sink sink_;
  State state_ = State::LineStart;
  std::string buf_;
};

}  // namespace varnel::email
