// The Cookie header, and the Set-Cookie text made from what it yields.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/http/request.hpp"
#include "internal/http/response.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view header(reinterpret_cast<const char*>(data), size);
  for (const auto& [name, value] : varnel::http::parseCookies(header)) {
    varnel::http::Cookie c;
    c.name = name;
    c.value = value;
    (void)varnel::http::formatCookie(c);
  }
  varnel::http::Request request;
  request.headers.add("Cookie", header);
  (void)request.cookie("varnel_session");
  return 0;
}
