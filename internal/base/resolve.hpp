#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace varnel::base {

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  std::string ip;    // the address alone
  std::string text;  // "ip:port"
};

// "host:port", with brackets around an IPv6 literal.
std::string joinHostPort(std::string_view host, int port);

// The TCP addresses of host:port in the resolver's order. A name lookup stops at the deadline
// or when the context ends; errors read "lookup <host>: <cause>".
Result<std::vector<Address>> resolve(const Context& ctx, const std::string& host, int port,
                                     Clock::time_point deadline);

}  // namespace varnel::base
