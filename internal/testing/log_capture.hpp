#pragma once

// The process log captured as parsed events. Header-only: its users link varnel_log.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/log/log.hpp"

namespace varnel::testing {

// The process log as parsed events, for assertions.
class LogCapture {
 public:
  LogCapture() {
    log::setLevel(log::Level::Debug);
    log::setOutput(log::Format::Json, [this](std::string_view line) {
      std::lock_guard lock(mu_);
      events_.push_back(nlohmann::json::parse(line));
      cv_.notify_all();
    });
  }
  ~LogCapture() {
    log::setOutput(log::Format::Json, log::stderrSink());
    log::setLevel(log::Level::Info);
  }
  std::vector<nlohmann::json> with(std::string_view message) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& e : events_)
      if (e.value("message", "") == message) out.push_back(e);
    return out;
  }
  // Waits until n events carry the message.
  bool waitFor(std::string_view message, std::size_t n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      std::size_t seen = 0;
      for (const auto& e : events_)
        if (e.value("message", "") == message) ++seen;
      return seen >= n;
    });
  }
  // Every message, or those logged at the given level ("error").
  std::vector<std::string> messages(std::string_view level = "") {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (level.empty() || e.value("level", "") == level) out.push_back(e.value("message", ""));
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> events_;
};

}  // namespace varnel::testing
