// The replies of an SMTP server as they arrive, in pieces of a size the first byte picks, and
// the EHLO keywords read from them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "internal/email/smtp_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = data[0] % 16 + 1;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  varnel::email::ReplyReader replies([&](std::span<char> buf) -> varnel::base::Result<std::size_t> {
    std::size_t n = std::min({piece, buf.size(), rest.size()});
    std::memcpy(buf.data(), rest.data(), n);
    rest.remove_prefix(n);
    return n;
  });
  // Any code is taken; the reader stops at the end of the input or at a malformed reply.
  for (;;) {
    auto reply = replies.read("");
    if (!reply) return 0;
    if (reply->code < 100 || reply->code > 999) __builtin_trap();
    (void)varnel::email::ehloExtensions(reply->text);
  }
}
