#pragma once

#include <string>
#include <string_view>

namespace varnel::http {

// The client a connection or a request counts against: an IPv4 address as it is, an IPv6
// address cut to its /64 network (one host or household can hold a whole /64), an
// IPv4-mapped IPv6 address as its IPv4 address. Takes a bare address or "host:port"
// ("[v6]:port"); a text that is no address is its own key.
std::string clientKey(std::string_view address);

}  // namespace varnel::http
