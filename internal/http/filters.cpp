/*
 * Wraps a handler in code that runs around it: one wrapper settles the request's id before passing
 * the call on, the other turns an exception from the inner handler into an empty 500 answer. Each
 * returned handler owns the next one by value.
 */
#include "internal/http/filters.hpp"

#include <cctype>
#include <exception>

#include "internal/base/random.hpp"
#include "internal/http/panic.hpp"

namespace varnel::http {

bool validRequestId(std::string_view id) {
  // A missing header reads as empty text, so it fails here and the caller makes a new id.
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
      return false;
  return true;
}

Filter requestId() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& request, Response& response) {
      std::string given = request.headers.get("X-Request-Id");
      request.requestId = validRequestId(given) ? given : base::hexEncode(base::randomBytes(8));
      next(request, response);
    };
  };
}

namespace {

void answerPanic(const Request& request, Response& response, std::string_view what) {
  reportPanic(request, what);
  // The bare throw rethrows the exception being handled, so this function may be called only from
  // inside a catch block.
  if (response.streaming()) throw;  // nothing can be answered any more: drop the connection
  response.status = 500;
  response.setStaticBody({});
}

}  // namespace

Filter recoverer() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& request, Response& response) {
      try {
        next(request, response);
      } catch (const std::exception& e) {
        answerPanic(request, response, e.what());
      } catch (...) {
        answerPanic(request, response, "unknown exception");
      }
    };
  };
}

}  // namespace varnel::http
