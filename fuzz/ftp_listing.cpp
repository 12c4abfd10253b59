// FTP directory listings, LIST (Unix and Windows forms) and MLSD, one line after another, and
// the test of lines that name no entry by design.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/protocol/ftp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ftp = varnel::protocol::ftp;
  // A fixed "now", so a run is repeatable: 2026-12-16 09:25 UTC.
  const varnel::base::SysTime now{std::chrono::seconds(1797413100)};
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    auto nl = in.find('\n');
    auto line = in.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto listed = ftp::parseListLine(line, now);
    auto facts = ftp::parseMlsdLine(line);
    // A line that names no entry by design never parses as one.
    if (ftp::namesNoEntry(line, false) && listed) __builtin_trap();
    if (ftp::namesNoEntry(line, true) && facts) __builtin_trap();
    // A size is one or no size (-1), never another negative number.
    if ((listed && listed->size < -1) || (facts && facts->size < -1)) __builtin_trap();
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  return 0;
}
