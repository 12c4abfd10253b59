/*
 * Keeps one status of the newest known release and refreshes it from the publisher's manifest, on
 * a background task or on request. Both ways go through Check, which fetches without the lock and
 * then records the outcome under mu_, so readers are not held up by a slow server. Start creates
 * the task, whose loop alternates waiting and checking until stop_ fires.
 */
#include "internal/update/checker.hpp"

#include <condition_variable>

#include <fmt/format.h>

#include "internal/log/log.hpp"
#include "internal/update/version.hpp"

namespace varnel::update {

namespace {

// The predicate stays false, so the wait ends by time-out or by the stop token and a spurious
// wake-up does not cut it short.
bool realSleep(std::stop_token stop, std::chrono::nanoseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

Checker::Checker(std::string current, std::string checkURL, CheckerOptions options)
    : current_(std::move(current)), checkURL_(std::move(checkURL)), options_(std::move(options)) {
  if (!options_.now) options_.now = base::systemNow;
  if (!options_.sleep) options_.sleep = realSleep;
  status_.Current = current_;
}

Checker::~Checker() {
  // The task waits on stop_, not on the jthread's own token, so without this request the join
  // could sit through a 24-hour wait. task_ is declared last and is therefore joined first, while
  // the members it uses still exist.
  stop_.request_stop();
}

void Checker::Start() {
  {
    std::unique_lock lock(mu_);
    if (running_) return;
    running_ = true;
    // After a Stop the stop signal stays closed, so a new task would end at once.
    if (started_) return;
    started_ = true;
    task_ = std::jthread([this] { loop(stop_.get_token()); });
  }
  log::info().str("url", checkURL_).msg("Update checker started");
}

void Checker::Stop() {
  std::unique_lock lock(mu_);
  if (!running_) return;
  stop_.request_stop();
  running_ = false;
}

void Checker::loop(std::stop_token stop) {
  if (!options_.sleep(stop, options_.firstDelay)) return;
  Check();
  while (options_.sleep(stop, options_.interval))
    Check();
}

CheckStatus Checker::Check() {
  // The fetch runs unlocked; the later of two concurrent checks wins.
  FetchResult fetched = fetchManifest(checkURL_, options_.timeout, options_.maxAnswer);
  std::unique_lock lock(mu_);
  record(fetched);
  return status_;
}

CheckStatus Checker::GetStatus() const {
  std::shared_lock lock(mu_);
  return status_;
}

// A failed check keeps what the last successful one learnt of the latest release.
void Checker::record(const FetchResult& fetched) {
  status_.LastCheck = options_.now();
  status_.Current = current_;
  if (!fetched.error.empty()) {
    status_.Error = "Failed to check: " + fetched.error;
    status_.Available = false;
    log::debug().str("error", fetched.error).msg("Update check failed");
    return;
  }
  // Redirects were already followed by the fetch, so even another 2xx status counts as a failure
  // here.
  if (fetched.status != 200) {
    status_.Error = fmt::format("Server returned {}", fetched.status);
    status_.Available = false;
    return;
  }
  auto info = decodeManifest(fetched.body);
  if (!info) {
    status_.Error = "Invalid response: " + info.error().message();
    status_.Available = false;
    return;
  }
  status_.Error.clear();
  status_.Latest = info->Version;
  status_.ReleaseDate = info->ReleaseDate;
  status_.DownloadURL = info->DownloadURL;
  status_.Changelog = info->Changelog;
  // A manifest without a version parses as 0.0.0, which is not newer than 1.2.0.
  status_.Available = isNewer(info->Version, current_);
  if (status_.Available)
    log::info().str("current", current_).str("latest", info->Version).msg("Update available");
}

std::unique_ptr<Checker> NewChecker(std::string current, std::string checkURL,
                                    CheckerOptions options) {
  return std::make_unique<Checker>(std::move(current), std::move(checkURL), std::move(options));
}

}  // namespace varnel::update
