#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/protocol/curl/curl_util.hpp"
#include "internal/protocol/handler.hpp"

namespace varnel::protocol {

struct FTPOptions {
  // 15 seconds to establish each connection; a transfer that stalls this long fails.
  curl::Limits limits{std::chrono::seconds(15), std::chrono::seconds(30)};
};

std::shared_ptr<Handler> NewFTP(FTPOptions options);

namespace ftp {

// "explicit" or "implicit" (Domain in any case, blanks around it ignored), else "plain".
std::string tlsMode(std::string_view domain);
// Port, or 990 in implicit mode and 21 otherwise when it is 0.
int port(const Endpoint& ep);

struct Entry {
  enum class Kind { File, Dir, Link };
  std::string name;
  Kind kind = Kind::File;
  std::int64_t size = 0;
  base::SysTime modTime{};
  // Minutes or days for a LIST line, seconds for MLSD.
  std::chrono::nanoseconds modTimeUnit{};
};

// Times as MLSD and MDTM give them, in whole seconds.
constexpr std::chrono::nanoseconds kTimevalUnit = std::chrono::seconds(1);

// One line of a LIST answer in the Unix ("-rw-r--r-- 1 u g 23 Dec 16 09:25 f") or the
// Windows ("12-16-26  09:25AM  <DIR>  d") form; nothing for other lines ("total 8").
// A time without a year is placed in the year that keeps it at most a day after now.
std::optional<Entry> parseListLine(std::string_view line, base::SysTime now);
// An MLSD or MDTM time value ("20261216092500", fractions ignored), in UTC.
std::optional<base::SysTime> parseTimeval(std::string_view v);
// One line of an MLSD answer ("type=file;size=23;modify=20261216092500; f"); nothing for
// the folder itself, its parent and malformed lines. In both forms a size that is no size
// (negative, past 64 bits) reads as -1.
std::optional<Entry> parseMlsdLine(std::string_view line);
// Whether a LIST (or, with mlsd, an MLSD) line names no entry by design: an empty line, LIST's
// "total 12", MLSD's lines for the folder itself and its parent. Any other line that parses to
// no entry is one a listing cannot account for.
bool namesNoEntry(std::string_view line, bool mlsd);
// The folder of a PWD reply (257 "/a ""quoted"" name" is current), doubled quotes undone;
// nothing for another reply.
std::optional<std::string> parsePwdReply(std::string_view reply);

}  // namespace ftp
}  // namespace varnel::protocol
