#pragma once

// The update checker: reads the publisher's manifest over https and keeps the status the
// settings page shows.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "internal/base/time_source.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/update/manifest.hpp"
#include "internal/update/status.hpp"

namespace varnel::update {

// Waits d; false when the stop token fired first.
using Sleeper = std::function<bool(std::stop_token, std::chrono::nanoseconds)>;

struct CheckerOptions {
  std::chrono::nanoseconds firstDelay = std::chrono::seconds(30);
  std::chrono::nanoseconds interval = std::chrono::hours(24);
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
  std::size_t maxAnswer = base::kMaxAnswerSize;  // the largest manifest read
  base::NowFn now;                               // stamps LastCheck; the system clock when empty
  Sleeper sleep;                                 // a real wait when empty
};

// Checks the publisher's version manifest 30 seconds after Start and then once a day, and
// keeps the outcome. It only reports; nothing is downloaded.
class Checker {
 public:
  Checker(std::string current, std::string checkURL, CheckerOptions options = {});
  // Waits for a check in progress on the background task.
  ~Checker();
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // Starts the background task once; a second Start does nothing.
  void Start();
  // Ends the background task's waits; a check already under way runs to its end. Once
  // stopped, the checker checks only when asked.
  void Stop();
  // One check now; returns the status as it left it.
  CheckStatus Check();
  CheckStatus GetStatus() const;

 private:
  void loop(std::stop_token stop);
  void record(const FetchResult& fetched);

  const std::string current_;
  const std::string checkURL_;
  CheckerOptions options_;
  mutable std::shared_mutex mu_;  // guards status_ and running_
  CheckStatus status_;
  bool running_ = false;
  bool started_ = false;  // the background task exists (it is made once)
  std::stop_source stop_;
  std::jthread task_;
};

// The server's checker: NewChecker(config::Version, std::string(kManifestURL)).
std::unique_ptr<Checker> NewChecker(std::string current, std::string checkURL,
                                    CheckerOptions options = {});

}  // namespace varnel::update
