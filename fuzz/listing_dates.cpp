// The date conversions of listings: seconds and days as SFTP, SMB and local listings give them,
// and the date texts of S3 (ISO 8601), WebDAV (HTTP dates), FTP (MLSD and MDTM) and a pair's
// date filters. The first 16 bytes are two numbers, the rest the text. A time the clock holds
// reads back as itself; one it cannot hold is none, never a wrapped one.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/base/timefmt.hpp"
#include "internal/protocol/ftp.hpp"
#include "internal/protocol/webdav.hpp"
#include "internal/transfer/scanner.hpp"

namespace {

using namespace std::chrono;
using varnel::base::SysTime;

void readsBack(SysTime t) {
  namespace base = varnel::base;
  auto sql = base::parseSQLTime(base::formatSQLTime(t));
  if (!sql || *sql != floor<seconds>(t)) __builtin_trap();
  auto nano = base::parseRFC3339(base::formatRFC3339Nano(t, true));
  if (!nano || *nano != t) __builtin_trap();
}

void readsBack(const varnel::base::Result<SysTime>& t) {
  if (t) readsBack(*t);
}

std::string xmlEscaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else
      out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace base = varnel::base;
  std::int64_t numbers[2] = {0, 0};
  std::memcpy(numbers, data, std::min(size, sizeof numbers));
  std::string_view text;
  if (size > sizeof numbers)
    text = std::string_view(reinterpret_cast<const char*>(data) + sizeof numbers,
                            size - sizeof numbers);

  if (auto t = base::clockTime(seconds(numbers[0]), nanoseconds(numbers[1]))) readsBack(*t);
  if (auto t = base::clockTime(sys_days(days(numbers[0])))) readsBack(*t);

  readsBack(base::parseSQLTime(text));
  readsBack(base::parseRFC3339(text));
  if (auto t = varnel::protocol::ftp::parseTimeval(text)) readsBack(*t);

  auto day = varnel::transfer::parseFilterDate(text);
  if (day && *day) readsBack(**day);
  auto filters = varnel::transfer::ParseFilterConfig("", "", text, text);
  (void)varnel::transfer::shouldInclude("a.txt", SysTime(nanoseconds(numbers[1])), filters);

  std::string answer =
      "<multistatus><response><href>/dav/f</href><propstat><status>HTTP/1.1 200 OK</status>"
      "<prop><getlastmodified>" +
      xmlEscaped(text) + "</getlastmodified></prop></propstat></response></multistatus>";
  if (auto members = varnel::protocol::webdav::parseMultistatus(answer, "/dav/"))
    for (const auto& m : *members)
      if (m.modTime != SysTime{}) readsBack(m.modTime);
  return 0;
}
