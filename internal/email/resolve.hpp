#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace varnel::email {

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  std::string text;  // "ip:port"
};

// The TCP addresses of host:port in the resolver's order. A name lookup stops at the deadline
// or when the context ends; errors read "lookup <host>: <cause>".
base::Result<std::vector<Address>> resolve(const base::Context& ctx, const std::string& host,
                                           int port, base::Clock::time_point deadline);

}  // namespace varnel::email
