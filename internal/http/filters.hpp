#pragma once

#include <string_view>

#include "internal/http/router.hpp"

namespace varnel::http {

// Takes the client's X-Request-Id when it is 1 to 64 characters of [A-Za-z0-9._-], else
// makes a new one; stores it in Request::requestId.
Filter requestId();
bool validRequestId(std::string_view id);

// A handler that throws answers 500 with an empty body; the error and the stack go to
// standard error and the server keeps serving.
Filter recoverer();

}  // namespace varnel::http
