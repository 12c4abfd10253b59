#pragma once

#include <string_view>

#include "internal/http/request.hpp"

namespace varnel::http {

// Writes "http: panic serving <peer>: <what>" and the current stack to standard error.
void reportPanic(const Request& request, std::string_view what);

}  // namespace varnel::http
