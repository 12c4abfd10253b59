/*
 * Produces the parts of a mail as they go over the wire: the header block as one string and the
 * body as a stream in SMTP DATA form. messageHeader inserts its texts unchanged, so line breaks in
 * them have to be refused with checkLine beforehand. DotWriter collects its output in a buffer and
 * passes it to the sink in pieces; close must follow the last write, or the rest of the buffer and
 * the end mark are not sent.
 */
#include "internal/email/message.hpp"

#include <ctime>

#include "fmt/format.h"

namespace varnel::email {

namespace {
constexpr std::size_t kFlushAt = 64 * 1024;
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

base::Status checkLine(std::string_view value) {
  if (value.find_first_of("\r\n") != std::string_view::npos)
    return base::fail("invalid header value", base::ErrorKind::Invalid);
  return {};
}

std::string formatDate(base::SysTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  // tm_gmtoff counts seconds east of UTC. The sign is taken off before the split into hours and
  // minutes: -19800 gives -330, then '-' and 330, which prints as "-0530".
  long offset = tm.tm_gmtoff / 60;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  // Names written by hand: strftime's depend on the locale.
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}", kDays[tm.tm_wday],
                     tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, sign, offset / 60, offset % 60);
}

std::string messageHeader(std::string_view from, std::string_view fromName,
                          const std::vector<std::string>& to, std::string_view subject,
                          base::SysTime now) {
  std::string out = "From: ";
  if (fromName.empty()) {
    out += from;
  } else {
    out += fmt::format("{} <{}>", fromName, from);
  }
  out += "\r\nTo: ";
  for (std::size_t i = 0; i < to.size(); ++i) {
    if (i > 0) out += ", ";
    out += to[i];
  }
  out += fmt::format("\r\nSubject: {}\r\nDate: {}\r\n", subject, formatDate(now));
  out += "MIME-Version: 1.0\r\nContent-Type: text/html; charset=\"utf-8\"\r\n\r\n";
  return out;
}

// The state outlives the call, so a CR at the end of one chunk and the LF at the start of the next
// still make one line end.
base::Status DotWriter::write(std::string_view text) {
  for (char c : text) {
    if (state_ == State::LineStart && c == '.') buf_ += '.';
    if (c == '\n') {
      // After a CR the LF only completes the pair; adding another CR would give "\r\r\n".
      if (state_ != State::CR) buf_ += '\r';
      buf_ += '\n';
      state_ = State::LineStart;
    } else {
      buf_ += c;
      state_ = c == '\r' ? State::CR : State::Data;
    }
    if (buf_.size() >= kFlushAt) VN_TRY(flush());
  }
  return {};
}

base::Status DotWriter::close() {
  // A text that already ended its line gets no extra blank one, and an empty text gives just
  // ".\r\n".
  if (state_ == State::CR) {
    buf_ += '\n';
  } else if (state_ == State::Data) {
    buf_ += "\r\n";
  }
  buf_ += ".\r\n";
  state_ = State::LineStart;
  return flush();
}

base::Status DotWriter::flush() {
  if (buf_.empty()) return {};
  auto st = sink_(buf_);
  // Cleared even when the sink failed, so the same bytes are not handed over twice.
  buf_.clear();
  return st;
}

}  // namespace varnel::email
