/*
 * Builds log lines and passes them to one process-wide output. A builder collects fields in
 * EventData if its level passed at construction; msg then calls write, which takes the output's
 * mutex, reads the clock, formats the line as JSON or console text, shortens it when it exceeds
 * the limit, and calls the sink. The level is an atomic of its own, so dropped events never touch
 * the mutex. Format, sink and clock change under that same mutex.
 */
#include "internal/log/log.hpp"

#include <unistd.h>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/strings.hpp"

namespace varnel::log {

namespace {

constinit std::atomic<std::int8_t> gLevel{static_cast<std::int8_t>(Level::Info)};

// mu guards the other three members and stays held while the clock and sink run, so neither may
// log or call setOutput or setClock: the mutex is not recursive.
struct Output {
  std::mutex mu;
  Format format = Format::Json;
  Sink sink = stderrSink();
  base::NowFn now = base::systemNow;
};

// Never destroyed: events may still be written while the process exits.
Output& output() {
  static auto* out = new Output;
  return *out;
}

void writeAll(int fd, std::string_view line) {
  while (!line.empty()) {
    auto n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failed log write
    }
    // A write may take only part of the line; the loop goes on with the rest.
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string jsonText(std::string_view text) {
  // By default dump throws on invalid UTF-8; replace writes U+FFFD instead, so a bad byte does not
  // cost the event.
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

constexpr std::string_view levelCode(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRC";
    case Level::Debug:
      return "DBG";
    case Level::Info:
      return "INF";
    case Level::Warn:
      return "WRN";
    case Level::Error:
      return "ERR";
    case Level::Fatal:
      return "FTL";
    case Level::Panic:
      return "PNC";
    default:
      return "???";
  }
}

bool needsQuote(std::string_view s) {
  for (unsigned char c : s) {
    // Bytes of multi-byte UTF-8 lie above 0x7e and so force quoting; an empty value stays bare, as
    // in empty=.
    if (c < 0x20 || c > 0x7e || c == ' ' || c == '\\' || c == '"') return true;
  }
  return false;
}

std::string jsonLine(Level level, const std::vector<detail::Field>& fields, base::SysTime t,
                     std::string_view message) {
  std::string line = "{\"level\":" + jsonText(levelName(level));
  for (const auto& f : fields) {
    // An unquoted value goes in as it stands, so it must already be valid JSON, such as 8443 or
    // true.
    line += ',' + jsonText(f.key) + ':' + (f.quoted ? jsonText(f.value) : f.value);
  }
  line += ",\"time\":" + jsonText(base::formatRFC3339(t));
  if (!message.empty()) line += ",\"message\":" + jsonText(message);
  line += "}\n";
  return line;
}

// The message is written unquoted, so its control characters are replaced: the console form
// goes to a terminal.
std::string consoleLine(Level level, const std::vector<detail::Field>& fields, base::SysTime t,
                        std::string_view message) {
  std::string line = base::formatClock(t);
  line += ' ';
  line += levelCode(level);
  if (!message.empty()) {
    line += ' ';
    line += base::terminalText(message);
  }
  for (const auto& f : fields) {
    line += ' ' + f.key + '=';
    line += f.quoted && needsQuote(f.value) ? base::quote(f.value) : f.value;
  }
  line += '\n';
  return line;
}

// The most a written line holds, so that one long text (a user name, a path) cannot fill
// the log: the line's longest text loses its middle.
constexpr std::size_t kMaxLine = base::kMaxErrorText;

using LineForm = std::string (*)(Level, const std::vector<detail::Field>&, base::SysTime,
                                 std::string_view);

// Each pass cuts the longest text by the line's excess; a text's written form is never
// shorter than the text, so one pass is enough unless quoting or escapes grew it.
std::string fittedLine(std::string line, LineForm form, Level level,
                       std::vector<detail::Field> fields, base::SysTime t, std::string message) {
  // Keys and unquoted values are not cut, so a line may stay too long whatever is shortened; the
  // pass limit ends the loop then. Two fields allow five passes.
  for (std::size_t pass = 0; line.size() > kMaxLine && pass <= fields.size() + 2; ++pass) {
    std::string* longest = &message;
    for (auto& f : fields) {
      if (f.quoted && f.value.size() > longest->size()) longest = &f.value;
    }
    if (longest->empty()) break;
    std::size_t excess = line.size() - kMaxLine;
    *longest = base::elideMiddle(*longest, longest->size() > excess ? longest->size() - excess : 0);
    line = form(level, fields, t, message);
  }
  return line;
}

}  // namespace

Level parseLevel(std::string_view text) {
  if (text.empty()) return static_cast<Level>(6);  // above every event's level, as "disabled"
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug},       {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error},       {"fatal", Level::Fatal},
      {"panic", Level::Panic}, {"disabled", Level::Disabled},
  };
  auto lower = base::toLower(text);
  for (auto [name, level] : kNames) {
    if (lower == name) return level;
  }
  std::string_view digits = text;
  // from_chars does not accept a plus sign. It must also consume all the text, so "2x" falls back
  // to Info.
  if (digits.front() == '+') digits.remove_prefix(1);
  int number = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc() || end != digits.data() + digits.size() || number < -128 || number > 127)
    return Level::Info;
  return static_cast<Level>(number);
}

std::string levelName(Level level) {
  switch (level) {
    case Level::Trace:
      return "trace";
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
    case Level::Fatal:
      return "fatal";
    case Level::Panic:
      return "panic";
    case Level::Disabled:
      return "disabled";
  }
  return std::to_string(static_cast<int>(level));
}

void setLevel(Level level) {
  gLevel.store(static_cast<std::int8_t>(level));
}
Level level() {
  return static_cast<Level>(gLevel.load());
}
bool enabled(Level l) {
  // Without the first test Disabled, numbered 7, would pass any threshold up to 7.
  return l != Level::Disabled && static_cast<std::int8_t>(l) >= gLevel.load();
}

Sink stderrSink() {
  return [](std::string_view line) { writeAll(STDERR_FILENO, line); };
}
Sink stdoutSink() {
  return [](std::string_view line) { writeAll(STDOUT_FILENO, line); };
}

void setOutput(Format format, Sink sink) {
  auto& out = output();
  std::lock_guard lock(out.mu);
  out.format = format;
  out.sink = std::move(sink);
}

void setClock(base::NowFn now) {
  auto& out = output();
  std::lock_guard lock(out.mu);
  out.now = std::move(now);
}

namespace detail {

void EventData::add(std::string_view key, std::string value, bool quoted) {
  // Text is cut here already, so the event does not hold a huge value or escape it in full later;
  // numbers stay whole, since a cut one would be wrong.
  if (quoted && value.size() > base::kMaxErrorText) value = base::elideMiddle(value);
  fields_.push_back({std::string(key), std::move(value), quoted});
}

void EventData::write(std::string_view message) const {
  if (!on_) return;
  auto& out = output();
  std::lock_guard lock(out.mu);
  // The clock is read under the lock, so stamps are taken in the order the lines are written.
  auto t = out.now();
  LineForm form = out.format == Format::Json ? jsonLine : consoleLine;
  std::string line = form(level_, fields_, t, message);
  if (line.size() > kMaxLine)
    line = fittedLine(std::move(line), form, level_, fields_, t, std::string(message));
  out.sink(line);
}

std::string numberText(double value, bool& quoted) {
  // JSON has no NaN or infinity, so these become quoted text.
  quoted = !std::isfinite(value);
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", value);
}

}  // namespace detail

void Event::msg(std::string_view message) {
  data_.write(message);
}

void FatalEvent::msg(std::string_view message) {
  data_.write(message);
  // _Exit runs no destructors or atexit handlers and need not flush stdio, so buffered output is
  // flushed first.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace varnel::log
