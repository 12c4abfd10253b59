#pragma once

// The process-wide structured logger: JSON lines on stderr, or readable lines for development.
// Never give it a secret or an Endpoint.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/time_source.hpp"
#include "internal/base/timefmt.hpp"

// The process-wide structured logger:
//   log::info().str("job_id", id).integer("port", 8443).err(e).msg("Server started");
// Events below the global level cost little: the builders do nothing and nothing is written.
// A text field keeps at most kMaxErrorText bytes and a written line at most as many: past
// that the longest text loses its middle.
namespace varnel::log {

// Numbered as thresholds: an event is written when its level is at least the global level.
enum class Level : std::int8_t {
  Trace = -1,
  Debug = 0,
  Info = 1,
  Warn = 2,
  Error = 3,
  Fatal = 4,
  Panic = 5,
  Disabled = 7,
};

// Names in any letter case ("DEBUG"), "disabled", or a number from -128 to 127; the empty
// text drops every event; anything else reads as Info.
Level parseLevel(std::string_view text);
// "trace" .. "panic", "disabled"; other numbers as decimal text.
std::string levelName(Level level);

void setLevel(Level level);
Level level();
bool enabled(Level level);

// JSON lines (on stderr by default) or the console form (stdout).
enum class Format { Json, Console };
// Receives one whole line, line end included; calls never overlap.
using Sink = std::function<void(std::string_view line)>;
Sink stderrSink();
Sink stdoutSink();
void setOutput(Format format, Sink sink);
// For tests: the clock that stamps events.
void setClock(base::NowFn now);

namespace detail {

struct Field {
  std::string key;
  std::string value;
  bool quoted;  // a text, as opposed to a number or a truth value
};

class EventData {
 public:
  EventData(Level level, bool on) : level_(level), on_(on) {}
  void add(std::string_view key, std::string value, bool quoted);
  bool on() const { return on_; }
  void write(std::string_view message) const;

 private:
  Level level_;
  bool on_;
  std::vector<Field> fields_;
};

template <typename Self>
class Builder {
 public:
  Self& str(std::string_view key, std::string_view value) {
    if (data_.on()) data_.add(key, std::string(value), true);
    return self();
  }
  Self& integer(std::string_view key, std::int64_t value) {
    if (data_.on()) data_.add(key, std::to_string(value), false);
    return self();
  }
  Self& uinteger(std::string_view key, std::uint64_t value) {
    if (data_.on()) data_.add(key, std::to_string(value), false);
    return self();
  }
  Self& num(std::string_view key, double value);
  Self& boolean(std::string_view key, bool value) {
    if (data_.on()) data_.add(key, value ? "true" : "false", false);
    return self();
  }
  // The field "error" with the error's text, its middle cut out past kMaxErrorText bytes.
  Self& err(const base::Error& error) {
    if (data_.on()) data_.add("error", base::elideMiddle(error.message()), true);
    return self();
  }
  // Milliseconds as a number, the usual unit of structured logs.
  Self& dur(std::string_view key, std::chrono::nanoseconds value);

 protected:
  explicit Builder(Level level) : data_(level, enabled(level)) {}
  EventData data_;

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

std::string numberText(double value, bool& quoted);

template <typename Self>
Self& Builder<Self>::num(std::string_view key, double value) {
  if (data_.on()) {
    bool quoted = false;
    auto text = numberText(value, quoted);
    data_.add(key, std::move(text), quoted);
  }
  return self();
}

template <typename Self>
Self& Builder<Self>::dur(std::string_view key, std::chrono::nanoseconds value) {
  return num(key, std::chrono::duration<double, std::milli>(value).count());
}

}  // namespace detail

class Event : public detail::Builder<Event> {
 public:
  explicit Event(Level level) : Builder(level) {}
  // Writes the event (when its level passes); an empty message writes no "message" field.
  void msg(std::string_view message);
};

// Written like any event when its level passes; then the process ends with status 1
// whatever the level.
class FatalEvent : public detail::Builder<FatalEvent> {
 public:
  FatalEvent() : Builder(Level::Fatal) {}
  [[noreturn]] void msg(std::string_view message);
};

inline Event trace() {
  return Event(Level::Trace);
}
inline Event debug() {
  return Event(Level::Debug);
}
inline Event info() {
  return Event(Level::Info);
}
inline Event warn() {
  return Event(Level::Warn);
}
inline Event error() {
  return Event(Level::Error);
}
inline FatalEvent fatal() {
  return FatalEvent();
}

}  // namespace varnel::log
