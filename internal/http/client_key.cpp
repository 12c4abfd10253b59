/*
 * Reduces a peer's address text to the key it is counted under: the host is cut out, parsed and
 * written back, so that different spellings of one address share a key.
 */
#include "internal/http/client_key.hpp"

#include <boost/asio/ip/address.hpp>

namespace varnel::http {

namespace {

// The host of "host:port" or "[v6]:port"; a bare IPv6 address (several colons, no brackets)
// has no port.
std::string_view hostOf(std::string_view address) {
  if (address.starts_with('[')) {
    auto end = address.find(']');
    // In "[::1]:80" the bracket is at 4, which leaves 3 characters, "::1".
    return address.substr(1, end == std::string_view::npos ? end : end - 1);
  }
  auto colon = address.rfind(':');
  if (colon != std::string_view::npos && address.find(':') == colon)
    return address.substr(0, colon);
  return address;
}

}  // namespace

std::string clientKey(std::string_view address) {
  namespace ip = boost::asio::ip;
  const std::string host(hostOf(address));
  boost::system::error_code ec;
  auto addr = ip::make_address(host, ec);
  if (ec) return host;
  if (addr.is_v4()) return addr.to_string();
  auto v6 = addr.to_v6();
  // Must come before the loop, which would clear the IPv4 address held in the last four bytes.
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  for (std::size_t i = 8; i < bytes.size(); ++i)
    bytes[i] = 0;
  return ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace varnel::http
