#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/io.hpp"
#include "internal/base/time_source.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/config/config.hpp"
#include "internal/transfer/token_bucket.hpp"

namespace varnel::transfer {

// One bandwidth schedule as the manager uses it. The rule in force is tracked by ID, since
// names may repeat.
struct ScheduleRule {
  std::int64_t ID = 0;
  std::string Name;
  std::vector<int> Days;           // 0 = Sunday ... 6 = Saturday
  std::string StartTime;           // "09:30"
  std::string EndTime;             // exclusive
  std::int64_t BandwidthMBps = 0;  // 0 or less: no cap
  int Priority = 0;
};

inline constexpr std::int64_t kBurstBytes = 262144;
// The largest cap whose bytes per second still fit a 64-bit integer.
inline constexpr std::int64_t kMaxBandwidthMBps = INT64_MAX / (1024 * 1024);
inline constexpr std::chrono::seconds kScheduleCheckPeriod{30};

// "1, 2,x,9" -> {1, 2}: pieces 0..6 in text order, others skipped.
std::vector<int> ParseDays(std::string_view text);
// "09:30" -> 570; unreadable parts count 0.
int parseTimeToMinutes(std::string_view text);
// The first rule whose days hold the weekday and whose window holds the minute of the day; a
// window with end < start crosses midnight within the same weekday.
const ScheduleRule* findMatchingRule(const std::vector<ScheduleRule>& rules, int weekday,
                                     int minute);

// What the schedule checker runs on; tests inject both.
struct ScheduleClock {
  // The current time; the rules are matched in its local-time form.
  base::NowFn now;
  // Waits one period; false when the context ended first.
  std::function<bool(const base::Context&, std::chrono::seconds)> sleep;
};

// The reader a capped job reads its source through. Hides the source's descriptor, so a capped
// copy never bypasses the bucket.
class LimitedReader : public base::ReadCloser {
 public:
  LimitedReader(std::unique_ptr<base::ReadCloser> r, base::Context ctx,
                std::shared_ptr<TokenBucket> limiter)
      : r_(std::move(r)), ctx_(std::move(ctx)), limiter_(std::move(limiter)) {}
  base::Result<std::size_t> read(std::span<std::byte> buf) override;
  base::Status close() override { return r_->close(); }
  std::optional<base::FileID> localFile() const override { return r_->localFile(); }

 private:
  std::unique_ptr<base::ReadCloser> r_;
  base::Context ctx_;
  std::shared_ptr<TokenBucket> limiter_;
};

// Shapes every running job's read speed from the cap in force, the priority ratio and the
// prioritized marks.
class BandwidthManager {
 public:
  struct Limits {
    double rate;
    std::int64_t burst;
  };

  // cfg is shared; its PriorityRatio and MaxBandwidthMBps are read and written under this
  // manager's lock.
  explicit BandwidthManager(config::TransferConfig* cfg, ScheduleClock clock = {});
  ~BandwidthManager();
  BandwidthManager(const BandwidthManager&) = delete;
  BandwidthManager& operator=(const BandwidthManager&) = delete;

  void RegisterJob(const std::string& jobId);
  void UnregisterJob(const std::string& jobId);
  // False, changing nothing, when the job is not running.
  bool PrioritizeJob(const std::string& jobId);
  bool DeprioritizeJob(const std::string& jobId);
  void UpdateConfig(int ratio, std::int64_t maxBandwidthMBps);
  // The ratio and global cap, read under the lock (for the settings page).
  std::pair<int, std::int64_t> CurrentConfig() const;
  // Rules in priority order (highest first).
  void UpdateSchedules(std::vector<ScheduleRule> rules);
  void StartScheduleChecker();
  // A second call does nothing.
  void StopScheduleChecker();
  // The name of the rule in force; empty when none.
  std::string GetActiveRule() const;
  // The source unchanged when the job has no limiter or is unlimited right now.
  std::unique_ptr<base::ReadCloser> WrapReader(const base::Context& ctx, const std::string& jobId,
                                               std::unique_ptr<base::ReadCloser> src);
  // A job's current rate and burst; none when it is not registered.
  std::optional<Limits> LimitsOf(const std::string& jobId) const;

 private:
  void recalculateLimits();
  void applySchedule();
  const ScheduleRule* activeRuleLocked() const;
  bool setPrioritized(const std::string& jobId, bool mark);

  config::TransferConfig* cfg_;
  ScheduleClock clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<TokenBucket>> limiters_;
  std::map<std::string, bool> prioritized_;
  std::vector<ScheduleRule> schedules_;
  std::optional<std::int64_t> activeRule_;
  base::Context stopCtx_;
  base::CancelFunc stop_;
  std::jthread checker_;
};

}  // namespace varnel::transfer
