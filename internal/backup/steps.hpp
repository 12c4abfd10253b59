#pragma once

// What the export and import steps share: a failed step is logged at error level and fails
// with its own answer text and no kind; a refused input keeps its reason as kind Invalid.

#include <string>
#include <string_view>

#include "internal/backup/backup.hpp"
#include "internal/log/log.hpp"

namespace varnel::backup::detail {

// The log event of a failed step, with extra fields (an entry's id) set by the caller.
inline std::unexpected<base::Error> failed(log::Event event, const base::Error& e,
                                           std::string_view logMessage, std::string answer) {
  event.err(e).msg(logMessage);
  return base::fail(std::move(answer));
}

inline std::unexpected<base::Error> failed(const base::Error& e, std::string_view logMessage,
                                           std::string answer) {
  return failed(log::error(), e, logMessage, std::move(answer));
}

inline std::unexpected<base::Error> refused(const base::Error& e) {
  return base::fail(e.message(), base::ErrorKind::Invalid);
}

}  // namespace varnel::backup::detail
