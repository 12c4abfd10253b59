/*
 * Divides a bandwidth cap among the registered jobs and slows their reads to match. Each job has a
 * token bucket, which WrapReader ties to the job's source and LimitedReader draws on after
 * reading. The cap comes from the schedule rule in force, or else from the config, and a change of
 * jobs, priorities, config or rules recalculates the shares. A background thread checks the
 * schedule periodically. mu_ guards the maps, the rules and the config, so the private helpers
 * that touch them expect it to be held.
 */
#include "internal/transfer/limiter.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <limits>

#include "internal/base/strings.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/log/log.hpp"

namespace varnel::transfer {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMiB = 1024.0 * 1024.0;

// The whole text must be a number. False does not mean that out is untouched: "3x" stores 3 and
// then fails on the rest.
bool readInt(std::string_view s, int* out) {
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && ptr == s.data() + s.size() && !s.empty();
}

// Fills only the functions the caller left empty, so a test can replace the time, the sleep or
// both. A false from sleep ends the checker's loop.
ScheduleClock withDefaults(ScheduleClock c) {
  if (!c.now) c.now = base::systemNow;
  if (!c.sleep)
    c.sleep = [](const base::Context& ctx, std::chrono::seconds d) {
      return base::sleepFor(ctx, d).has_value();
    };
  return c;
}

// The end minute is outside the window, so equal times hold nothing. An end before the start runs
// over midnight: 22:00 to 06:00 is 1320 to 360, which holds 1380 (23:00) and 100 (01:40) but not
// 360.
bool windowHolds(const ScheduleRule& rule, int minute) {
  int s = parseTimeToMinutes(rule.StartTime);
  int e = parseTimeToMinutes(rule.EndTime);
  if (e < s) return minute >= s || minute < e;
  return s <= minute && minute < e;
}

}  // namespace

// Unreadable or out-of-range items are skipped: "1, 9,x,5" gives 1 and 5. Days run from 0 to 6
// with 0 for Sunday, as tm_wday counts them.
std::vector<int> ParseDays(std::string_view text) {
  std::vector<int> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    int day = -1;
    if (readInt(base::trimSpace(text.substr(start, comma - start)), &day) && day >= 0 && day <= 6)
      out.push_back(day);
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// A time outside the clock, stored before the forms refused one, counts as minute 0 like an
// unreadable one, never as a wrapped number.
int parseTimeToMinutes(std::string_view text) {
  return base::clockMinutes(text).value_or(0);
}

// The first match in list order wins. The weekday is that of the minute itself, so after midnight
// an overnight window is tested against the new day. The result points into rules and lasts only
// while that vector is unchanged.
const ScheduleRule* findMatchingRule(const std::vector<ScheduleRule>& rules, int weekday,
                                     int minute) {
  for (const auto& rule : rules) {
    bool today = std::find(rule.Days.begin(), rule.Days.end(), weekday) != rule.Days.end();
    if (today && windowHolds(rule, minute)) return &rule;
  }
  return nullptr;
}

base::Result<std::size_t> LimitedReader::read(std::span<std::byte> buf) {
  std::int64_t burst = limiter_->burst();
  // Cutting the read to one burst keeps the wait below from asking for more than that. A burst of
  // 0 marks an unlimited bucket and leaves the buffer whole.
  if (burst > 0 && static_cast<std::size_t>(burst) < buf.size())
    buf = buf.first(static_cast<std::size_t>(burst));
  auto n = r_->read(buf);
  if (!n || *n == 0) return n;
  // Payment follows the read, when the true byte count is known; errors and the end of input cost
  // nothing. If the wait fails, its error is returned in place of the count.
  VN_TRY(limiter_->wait(ctx_, static_cast<std::int64_t>(*n)));
  return n;
}

// cfg is kept as a bare pointer and written by UpdateConfig, so it must outlive the manager.
BandwidthManager::BandwidthManager(config::TransferConfig* cfg, ScheduleClock clock)
    : cfg_(cfg), clock_(withDefaults(std::move(clock))), stopCtx_(base::Context::background()) {
  std::tie(stopCtx_, stop_) = base::withCancel(base::Context::background());
}

// The checker thread uses this object's members, so it has to be joined before they are destroyed.
BandwidthManager::~BandwidthManager() {
  StopScheduleChecker();
}

// A new job starts without priority, and its arrival changes the shares of the others.
void BandwidthManager::RegisterJob(const std::string& jobId) {
  std::lock_guard lock(mu_);
  limiters_[jobId] = std::make_shared<TokenBucket>();
  prioritized_[jobId] = false;
  recalculateLimits();
}

// A reader still open shares ownership of its bucket, so erasing the entry does not pull it away.
void BandwidthManager::UnregisterJob(const std::string& jobId) {
  std::lock_guard lock(mu_);
  limiters_.erase(jobId);
  prioritized_.erase(jobId);
  recalculateLimits();
}

bool BandwidthManager::setPrioritized(const std::string& jobId, bool mark) {
  std::lock_guard lock(mu_);
  // An unknown job must not get an entry in prioritized_: it would be counted among the priority
  // jobs without having a bucket.
  if (!limiters_.contains(jobId)) return false;
  prioritized_[jobId] = mark;
  recalculateLimits();
  return true;
}

bool BandwidthManager::PrioritizeJob(const std::string& jobId) {
  return setPrioritized(jobId, true);
}

bool BandwidthManager::DeprioritizeJob(const std::string& jobId) {
  return setPrioritized(jobId, false);
}

// While a schedule rule is in force its cap stands and the new maximum waits, but the new ratio
// applies at once.
void BandwidthManager::UpdateConfig(int ratio, std::int64_t maxBandwidthMBps) {
  std::lock_guard lock(mu_);
  cfg_->PriorityRatio = ratio;
  cfg_->MaxBandwidthMBps = maxBandwidthMBps;
  recalculateLimits();
  log::info()
      .integer("ratio", ratio)
      .integer("max_bw_mbps", maxBandwidthMBps)
      .msg("bandwidth config updated");
}

std::pair<int, std::int64_t> BandwidthManager::CurrentConfig() const {
  std::lock_guard lock(mu_);
  return {cfg_->PriorityRatio, cfg_->MaxBandwidthMBps};
}

void BandwidthManager::UpdateSchedules(std::vector<ScheduleRule> rules) {
  std::lock_guard lock(mu_);
  schedules_ = std::move(rules);
  applySchedule();
  // An edited rule in force keeps its id: its new cap must still reach the running jobs.
  recalculateLimits();
  log::info().uinteger("rules", schedules_.size()).msg("bandwidth schedules updated");
}

void BandwidthManager::StartScheduleChecker() {
  std::lock_guard lock(mu_);
  // A second start does nothing, and neither does one after a stop, since stopCtx_ stays done.
  if (checker_.joinable() || stopCtx_.done()) return;
  checker_ = std::jthread([this] {
    // The sleep comes first and runs without the lock, so the first check falls one period after
    // the start.
    while (clock_.sleep(stopCtx_, kScheduleCheckPeriod)) {
      std::lock_guard inner(mu_);
      applySchedule();
    }
  });
  log::info().msg("Bandwidth schedule checker started");
}

void BandwidthManager::StopScheduleChecker() {
  stop_();
  // The thread is moved out under the lock but joined outside it: the checker takes mu_ in its
  // loop, and joining with the lock held could deadlock. A repeated call finds nothing to join.
  std::jthread checker;
  {
    std::lock_guard lock(mu_);
    checker = std::move(checker_);
  }
  if (checker.joinable()) checker.join();
}

std::string BandwidthManager::GetActiveRule() const {
  std::lock_guard lock(mu_);
  const ScheduleRule* rule = activeRuleLocked();
  return rule ? rule->Name : "";
}

std::unique_ptr<base::ReadCloser> BandwidthManager::WrapReader(
    const base::Context& ctx, const std::string& jobId, std::unique_ptr<base::ReadCloser> src) {
  std::shared_ptr<TokenBucket> limiter;
  {
    std::lock_guard lock(mu_);
    if (auto it = limiters_.find(jobId); it != limiters_.end()) limiter = it->second;
  }
  // A job without a bucket or a limit gets its source back unwrapped. Otherwise the reader shares
  // the job's bucket, through which later changes of rate reach it.
  if (!limiter || limiter->unlimited()) return src;
  return std::make_unique<LimitedReader>(std::move(src), ctx, std::move(limiter));
}

std::optional<BandwidthManager::Limits> BandwidthManager::LimitsOf(const std::string& jobId) const {
  std::lock_guard lock(mu_);
  auto it = limiters_.find(jobId);
  if (it == limiters_.end()) return std::nullopt;
  return Limits{it->second->rate(), it->second->burst()};
}

// The rule is looked up by id each time because UpdateSchedules replaces the vector, which would
// leave a stored pointer dangling.
const ScheduleRule* BandwidthManager::activeRuleLocked() const {
  if (!activeRule_) return nullptr;
  for (const auto& rule : schedules_)
    if (rule.ID == *activeRule_) return &rule;
  return nullptr;
}

void BandwidthManager::recalculateLimits() {
  if (limiters_.empty()) return;
  const ScheduleRule* rule = activeRuleLocked();
  std::string ruleName = rule ? rule->Name : "";
  double cap = static_cast<double>(rule ? rule->BandwidthMBps : cfg_->MaxBandwidthMBps) * kMiB;
  // A cap of zero or less means no limit. This holds for a rule too: a rule with 0 lifts the limit
  // and does not fall back to the config's.
  if (cap <= 0) {
    for (auto& [id, lim] : limiters_)
      lim->setLimits(kInf, 0);
    log::debug()
        .uinteger("total_jobs", limiters_.size())
        .str("rule", ruleName)
        .msg("bandwidth: no cap, all unlimited");
    return;
  }
  auto total = static_cast<double>(limiters_.size());
  auto prio = static_cast<double>(
      std::count_if(prioritized_.begin(), prioritized_.end(), [](auto& p) { return p.second; }));
  double normal = total - prio;
  // The ratio is the percentage of the cap that the priority jobs share, held between 60 and 100,
  // so a configured 50 counts as 60.
  double r = std::clamp(cfg_->PriorityRatio / 100.0, 0.6, 1.0);
  for (auto& [id, lim] : limiters_) {
    double rate = cap / total;
    // The split applies only when both kinds of job exist; otherwise all share evenly. With a cap
    // of 100, ratio 80 and one priority job among four, that job gets 80 and the others 20 / 3,
    // about 6.7 each.
    if (prio > 0 && normal > 0)
      rate = prioritized_[id] ? r * cap / prio : (1.0 - r) * cap / normal;
    else if (prio > 0)
      rate = cap / prio;
    lim->setLimits(rate, kBurstBytes);
  }
  log::debug()
      .uinteger("total_jobs", limiters_.size())
      .integer("prioritized", static_cast<std::int64_t>(prio))
      .integer("normal", static_cast<std::int64_t>(normal))
      .num("max_bw_mbps", cap / kMiB)
      .integer("ratio_pct", cfg_->PriorityRatio)
      .str("rule", ruleName)
      .msg("bandwidth limits recalculated");
}

// Recalculates only when the rule in force changes, so the periodic check usually costs just a
// comparison of ids.
void BandwidthManager::applySchedule() {
  if (schedules_.empty()) {
    if (activeRule_) {
      activeRule_.reset();
      recalculateLimits();
      log::debug().msg("bandwidth schedule: no rules, using global settings");
    }
    return;
  }
  // Rules are matched in the machine's local time, as weekday and minute of the day: 14:30 is 14 *
  // 60 + 30 = 870.
  std::time_t t = std::chrono::system_clock::to_time_t(clock_.now());
  std::tm local{};
  ::localtime_r(&t, &local);
  const ScheduleRule* match =
      findMatchingRule(schedules_, local.tm_wday, local.tm_hour * 60 + local.tm_min);
  if (match && activeRule_ == match->ID) return;
  if (!match && !activeRule_) return;
  // Must be set before recalculateLimits, which takes its cap from the active rule.
  activeRule_ = match ? std::optional(match->ID) : std::nullopt;
  recalculateLimits();
  if (match)
    log::info()
        .str("rule", match->Name)
        .integer("bandwidth_mbps", match->BandwidthMBps)
        .msg("bandwidth schedule rule activated");
  else
    log::debug().msg("bandwidth schedule: no matching rule, using global settings");
}

}  // namespace varnel::transfer
