/*
 * Reports a failed request on standard error, with its peer, method, path and reason followed by
 * the stack.
 */
#include "internal/http/panic.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>

namespace varnel::http {

void reportPanic(const Request& request, std::string_view what) {
  // The precision bounds what, which need not end in a null byte.
  std::fprintf(stderr, "http: panic serving %s: %s %s: %.*s\n", request.remoteAddr.c_str(),
               request.method.c_str(), request.rawPath.c_str(), static_cast<int>(what.size()),
               what.data());
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

}  // namespace varnel::http
