/*
 * Checks how day lists and clock times are parsed, which rule a given minute selects, and what
 * rate each job gets from the cap, the ratio, the prioritized marks and the schedule. Schedule
 * time is injected: the manager reads a variable the test sets, and the checker thread sleeps
 * until the test releases it, so a rule change is observed at a known point. The last test blocks
 * real reads on other threads and ends them by a cancel or a new rate.
 */
#include "internal/transfer/limiter.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <limits>

namespace varnel::transfer {
namespace {

using namespace std::chrono_literals;
constexpr double kB = 10 * 1048576.0;
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ScheduleFields, ParseDaysAndTimes) {
  // Duplicates survive: the result is a filtered list in text order, not a set.
  EXPECT_EQ(ParseDays("1, 2,x,9,-1,2"), (std::vector<int>{1, 2, 2}));
  EXPECT_TRUE(ParseDays("").empty());
  // "12:30:45" gives 12 * 60 = 720 because its minutes count 0. 71582789 * 60 is 4294967340, which
  // would wrap to 44 in 32 bits.
  const std::pair<const char*, int> times[] = {{"09:30", 570},
                                               {"9:5", 545},
                                               {"12:30:45", 720},
                                               {"noon", 0},
                                               {"x:30", 30},
                                               {"", 0},
                                               // outside the clock: read as 0, never wrapped
                                               {"71582789:00", 0},
                                               {"25:00", 0}};
  for (auto [text, want] : times)
    EXPECT_EQ(parseTimeToMinutes(text), want) << text;
}

// Priority stays 0 for these rules, so their position in the vector alone decides between two that
// match.
ScheduleRule rule(std::int64_t id, std::string name, std::vector<int> days, std::string start,
                  std::string end, int mbps) {
  ScheduleRule r;
  r.ID = id;
  r.Name = std::move(name);
  r.Days = std::move(days);
  r.StartTime = std::move(start);
  r.EndTime = std::move(end);
  r.BandwidthMBps = mbps;
  return r;
}

TEST(FindMatchingRule, Windows) {
  // The window runs from minute 1320 to 360. On weekday 1 it therefore holds both 1380 (23:00) and
  // 300 (05:00), but not 360, since the end is exclusive.
  std::vector<ScheduleRule> night{rule(1, "night", {1}, "22:00", "06:00", 5)};
  std::vector<ScheduleRule> empty{rule(1, "never", {1}, "09:00", "09:00", 5)};
  std::vector<ScheduleRule> day{rule(1, "day", {1}, "00:00", "23:59", 5)};
  EXPECT_NE(findMatchingRule(night, 1, 23 * 60), nullptr);
  EXPECT_NE(findMatchingRule(night, 1, 5 * 60), nullptr);
  EXPECT_EQ(findMatchingRule(night, 2, 5 * 60), nullptr);  // Tuesday morning is not Monday's
  EXPECT_EQ(findMatchingRule(night, 1, 6 * 60), nullptr);
  // Equal start and end make an empty window, not a whole day.
  EXPECT_EQ(findMatchingRule(empty, 1, 9 * 60), nullptr);
  EXPECT_NE(findMatchingRule(day, 1, 1438), nullptr);
  // With an exclusive end of 23:59, minute 1439 stays outside the rule.
  EXPECT_EQ(findMatchingRule(day, 1, 1439), nullptr);

  std::vector<ScheduleRule> both{rule(7, "first", {3}, "08:00", "18:00", 1),
                                 rule(8, "second", {3}, "09:00", "10:00", 2)};
  EXPECT_EQ(findMatchingRule(both, 3, 9 * 60 + 30)->ID, 7);
}

// A Monday in local time.
base::SysTime monday(int hour, int minute) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  // Months count from 0, so this is December.
  tm.tm_mon = 11;
  tm.tm_mday = 14;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // A negative value lets mktime work out daylight saving itself, so the hour stays the local hour
  // asked for.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class ManagerTest : public ::testing::Test {
 protected:
  // The clock captures this and reads mu_ and now_, so both must be declared before mgr_: they are
  // then built before it and outlive it. The empty sleep is enough as long as no test here starts
  // the checker.
  ManagerTest() : mgr_(&cfg_, ScheduleClock{[this] { return now(); }, {}}) {}
  base::SysTime now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  void setNow(base::SysTime t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  double rate(const std::string& job) { return mgr_.LimitsOf(job).value().rate; }

  std::mutex mu_;
  base::SysTime now_ = monday(12, 0);
  config::TransferConfig cfg_;
  BandwidthManager mgr_;
};

// The steps build on each other: each expectation depends on the jobs, marks and ratio left by the
// lines above it.
TEST_F(ManagerTest, RateTable) {
  mgr_.UpdateConfig(80, 0);
  mgr_.RegisterJob("a");
  EXPECT_EQ(rate("a"), kInf);
  // An unlimited job has a burst of 0, so the rate has to be looked at first to tell it from a
  // blocked one.
  EXPECT_EQ(mgr_.LimitsOf("a")->burst, 0);

  mgr_.UpdateConfig(80, 10);
  EXPECT_DOUBLE_EQ(rate("a"), 10485760);
  EXPECT_EQ(mgr_.LimitsOf("a")->burst, 262144);

  mgr_.RegisterJob("b");
  mgr_.RegisterJob("c");
  for (auto j : {"a", "b", "c"})
    EXPECT_DOUBLE_EQ(rate(j), kB / 3) << j;

  ASSERT_TRUE(mgr_.PrioritizeJob("a"));
  // The marked job gets 0.8 * 10485760 = 8388608 and the other two halve the rest. 1.0 - 0.8 is
  // slightly below 0.2 in binary, hence 1048575.9999999998; the exact comparison pins that order
  // of arithmetic.
  EXPECT_EQ(rate("a"), 8388608);
  EXPECT_EQ(rate("b"), 1048575.9999999998);
  EXPECT_EQ(rate("c"), 1048575.9999999998);

  ASSERT_TRUE(mgr_.PrioritizeJob("b"));
  mgr_.UnregisterJob("c");
  // With no normal job left the ratio drops out and the marked jobs split the whole cap, 10485760
  // / 2 each.
  EXPECT_EQ(rate("a"), 5242880);
  EXPECT_EQ(rate("b"), 5242880);

  ASSERT_TRUE(mgr_.DeprioritizeJob("b"));
  mgr_.UpdateConfig(50, 10);  // counts as 60
  EXPECT_DOUBLE_EQ(rate("a"), 0.6 * kB);
  EXPECT_DOUBLE_EQ(rate("b"), (1.0 - 0.6) * kB);
  mgr_.UpdateConfig(100, 10);
  EXPECT_EQ(rate("b"), 0);
  ASSERT_TRUE(mgr_.DeprioritizeJob("a"));
  EXPECT_DOUBLE_EQ(rate("b"), kB / 2);
  EXPECT_EQ(mgr_.CurrentConfig(), (std::pair<int, std::int64_t>{100, 10}));

  mgr_.UnregisterJob("a");
  EXPECT_FALSE(mgr_.PrioritizeJob("a"));
  EXPECT_FALSE(mgr_.LimitsOf("a"));
}

TEST_F(ManagerTest, UnlimitedJobsReadUnwrapped) {
  mgr_.RegisterJob("a");
  auto* raw = new base::StringReader("x");
  auto same =
      mgr_.WrapReader(base::Context::background(), "a", std::unique_ptr<base::ReadCloser>(raw));
  // Pointer equality shows that the source itself came back, so its own descriptor remains
  // available to the copy.
  EXPECT_EQ(same.get(), raw);
  mgr_.UpdateConfig(80, 1);
  auto wrapped = mgr_.WrapReader(base::Context::background(), "a", std::move(same));
  EXPECT_NE(wrapped.get(), raw);
  EXPECT_EQ(wrapped->fd(), -1);
}

TEST_F(ManagerTest, RulesInForceTrackedById) {
  mgr_.UpdateConfig(80, 10);
  mgr_.RegisterJob("a");
  // Same name twice: the matching one (id 2) is in force, and its cap applies.
  mgr_.UpdateSchedules(
      {rule(1, "office", {1}, "00:00", "01:00", 1), rule(2, "office", {1}, "11:00", "13:00", 20)});
  EXPECT_EQ(mgr_.GetActiveRule(), "office");
  // The rule's 20 replaces the global cap of 10; the lower of the two is not taken.
  EXPECT_DOUBLE_EQ(rate("a"), 20 * 1048576.0);

  mgr_.UpdateSchedules({rule(2, "office", {1}, "11:00", "13:00", 0)});  // edited in place
  // A rule in force with bandwidth 0 lifts the global cap as well, while having no matching rule,
  // as below, falls back to it.
  EXPECT_EQ(rate("a"), kInf);

  mgr_.UpdateSchedules({rule(3, "later", {1}, "18:00", "19:00", 5)});
  EXPECT_EQ(mgr_.GetActiveRule(), "");
  EXPECT_DOUBLE_EQ(rate("a"), kB);
  mgr_.UpdateSchedules({});
  EXPECT_DOUBLE_EQ(rate("a"), kB);
}

// Each sleep of the checker waits for one tick; tick() returns once the checker slept again,
// i.e. after it applied the schedule.
class TickSleeper {
 public:
  bool sleep(const base::Context& ctx, std::chrono::seconds d) {
    std::unique_lock lock(mu_);
    period = d;
    ++sleeps_;
    sleeping_ = true;
    cv_.notify_all();
    // Returns the predicate's value, so false means the context ended with no tick pending. The
    // stop token overload exists only on condition_variable_any.
    bool ticked = cv_.wait(lock, ctx.stopToken(), [&] { return ticks_ > 0; });
    sleeping_ = false;
    if (ticked) --ticks_;
    return ticked;
  }
  void tick() {
    std::unique_lock lock(mu_);
    // The checker must be asleep first, or its first sleep would consume this tick before
    // it has applied anything.
    cv_.wait(lock, [&] { return sleeping_; });
    // Taken under the same lock that raises ticks_, so the next sleep counted past this value must
    // follow this tick.
    int seen = sleeps_;
    ++ticks_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return sleeps_ > seen; });
  }
  // Written under the lock but read without it, so read it only after tick() has returned and the
  // checker is parked again.
  std::chrono::seconds period{};

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int sleeps_ = 0;
  int ticks_ = 0;
  bool sleeping_ = false;
};

TEST(ScheduleChecker, AppliesTheRuleOnEachTick) {
  std::mutex mu;
  base::SysTime now = monday(8, 59);
  TickSleeper sleeper;
  config::TransferConfig cfg;
  // Declared after everything its two lambdas refer to, so the manager is destroyed first.
  BandwidthManager mgr(&cfg, ScheduleClock{[&] {
                                             std::lock_guard lock(mu);
                                             return now;
                                           },
                                           [&](const base::Context& c, std::chrono::seconds d) {
                                             return sleeper.sleep(c, d);
                                           }});
  auto at = [&](int h, int m) {
    std::lock_guard lock(mu);
    now = monday(h, m);
  };
  mgr.RegisterJob("a");
  mgr.UpdateSchedules({rule(1, "work", {1}, "09:00", "17:00", 5)});
  EXPECT_EQ(mgr.GetActiveRule(), "");
  mgr.StartScheduleChecker();

  // The time must move before the tick, since the checker reads the clock once it wakes.
  at(9, 0);
  sleeper.tick();
  EXPECT_EQ(mgr.GetActiveRule(), "work");
  EXPECT_DOUBLE_EQ(mgr.LimitsOf("a")->rate, 5 * 1048576.0);
  at(17, 0);
  sleeper.tick();
  EXPECT_EQ(mgr.GetActiveRule(), "");
  EXPECT_EQ(mgr.LimitsOf("a")->rate, kInf);
  EXPECT_EQ(sleeper.period, kScheduleCheckPeriod);

  mgr.StopScheduleChecker();
  mgr.StopScheduleChecker();
}

TEST_F(ManagerTest, LimitedReadWaitsForARateChangeOrItsCancel) {
  mgr_.UpdateConfig(100, 10);
  mgr_.RegisterJob("fast");
  mgr_.RegisterJob("slow");
  ASSERT_TRUE(mgr_.PrioritizeJob("fast"));  // ratio 100: the normal job gets rate 0
  // 1 MiB is four bursts, so a full read would show that the bucket did not limit it.
  std::vector<std::byte> buf(1 << 20);
  auto slowReader = [&](const base::Context& ctx) {
    return mgr_.WrapReader(ctx, "slow",
                           std::make_unique<base::StringReader>(std::string(4 * kBurstBytes, 'x')));
  };

  // At rate 0 nothing refills the bucket, so once the burst is spent a read can only end by
  // its cancel or by a rate change, however slow the machine is.
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  auto reader = slowReader(ctx);
  // The first read is cut to the 262144 bytes of the burst, which leaves the bucket empty for the
  // next one.
  EXPECT_EQ(reader->read(buf).value_or(0), static_cast<std::size_t>(kBurstBytes));
  auto cancelled = std::async(std::launch::async, [&] { return reader->read(buf); });
  EXPECT_EQ(cancelled.wait_for(50ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready);
  auto r = cancelled.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");

  // A new reader for the same job shares its bucket, so it starts with nothing to spend.
  auto waiting = slowReader(base::Context::background());
  auto blocked = std::async(std::launch::async, [&] { return waiting->read(buf); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  // Without a mark both jobs get 5242880 bytes per second, which refills 262144 bytes in about
  // 0.05 seconds. The read already waiting must notice the new rate.
  ASSERT_TRUE(mgr_.DeprioritizeJob("fast"));
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(blocked.get().value_or(0), static_cast<std::size_t>(kBurstBytes));
}

}  // namespace
}  // namespace varnel::transfer
