#pragma once

// What the export and import steps share: a failed step is logged at error level and
// answered 500 with its own text.

#include <string>
#include <string_view>

#include "internal/backup/backup.hpp"
#include "internal/log/log.hpp"

namespace varnel::backup::detail {

// The log event of a failed step, with extra fields (an entry's id) set by the caller.
inline std::unexpected<Failure> failed(log::Event event, const base::Error& e,
                                       std::string_view logMessage, std::string answer) {
  event.err(e).msg(logMessage);
  return std::unexpected(Failure{500, std::move(answer)});
}

inline std::unexpected<Failure> failed(const base::Error& e, std::string_view logMessage,
                                       std::string answer) {
  return failed(log::error(), e, logMessage, std::move(answer));
}

}  // namespace varnel::backup::detail
