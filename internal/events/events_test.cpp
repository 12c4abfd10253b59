/*
 * Checks the bus from the subscriber's side, then the JSON form of an event. Publish does not
 * wait, so one thread can publish and receive in turn; only the test of a blocked receive needs a
 * second. Where no event is expected, receiveSoon returns empty, at once on a closed queue and
 * after its time-out on an open one.
 */
#include "internal/events/events.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace varnel::events {
namespace {

using namespace std::chrono_literals;

// A receive that gives up quickly, so an absent event never hangs the test.
std::optional<Event> receiveSoon(Queue& q) {
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), 50ms);
  auto e = q.receive(ctx);
  cancel();
  return e;
}

TEST(Bus, EverySubscriberGetsACopyUntilUnsubscribed) {
  Bus bus;
  auto a = bus.Subscribe();
  auto b = bus.Subscribe();
  bus.Publish({kEventJobStarted, "", {{"job_id", std::string("j1")}}, {}});
  auto ea = receiveSoon(*a.queue);
  auto eb = receiveSoon(*b.queue);
  ASSERT_TRUE(ea && eb);
  EXPECT_EQ(ea->Type, "job_started");
  EXPECT_EQ(std::get<std::string>(eb->Data.at("job_id")), "j1");

  bus.Unsubscribe(a.id);
  bus.Publish({kEventStatsUpdated, "", {}, {}});
  // The queue is closed and empty, so this returns without using up the 50 ms.
  EXPECT_FALSE(receiveSoon(*a.queue));
  EXPECT_TRUE(a.queue->closed());
  auto next = receiveSoon(*b.queue);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Type, "stats_updated");
}

TEST(Bus, FullQueueDropsWithoutBlocking) {
  Bus bus;
  auto slow = bus.Subscribe();
  auto other = bus.Subscribe();
  // Fills both queues to kQueueSize, written out as 64: a change of that constant has to be made
  // here too.
  for (int i = 0; i < 64; ++i)
    bus.Publish({kEventStatsUpdated, std::to_string(i), {}, {}});
  (void)receiveSoon(*other.queue);  // room for one more in the other queue only

  auto start = std::chrono::steady_clock::now();
  bus.Publish({kEventStatsUpdated, "65th", {}, {}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);

  // A full queue drops the newest event, not the oldest: "0" to "63" are still there in order, and
  // "65th" is not.
  for (int i = 0; i < 64; ++i) {
    auto e = receiveSoon(*slow.queue);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Message, std::to_string(i));
  }
  EXPECT_FALSE(receiveSoon(*slow.queue));
  std::string last;
  // One event was taken from this queue, leaving 63, so "65th" fitted in as its 64th.
  while (auto e = receiveSoon(*other.queue))
    last = e->Message;
  EXPECT_EQ(last, "65th");
}

TEST(Bus, IdsCountUpAndUnsubscribeIsIdempotent) {
  Bus bus;
  EXPECT_EQ(bus.Subscribe().id, "sub_1");
  auto s2 = bus.Subscribe();
  EXPECT_EQ(s2.id, "sub_2");
  bus.Unsubscribe(s2.id);
  bus.Unsubscribe(s2.id);
  bus.Unsubscribe("sub_99");
  // The number comes from a counter, not from the number of live subscriptions: only "sub_1" is
  // left here, yet "sub_2" is not given out again.
  EXPECT_EQ(bus.Subscribe().id, "sub_3");
  EXPECT_TRUE(s2.queue->closed());
}

TEST(Bus, ReceiveWakesOnPublishAndOnUnsubscribe) {
  Bus bus;
  auto s = bus.Subscribe();
  // Declared after the bus and the subscription, so it is destroyed, and thereby joined, before
  // the objects it uses.
  std::jthread pub([&] {
    std::this_thread::sleep_for(20ms);
    bus.Publish({kEventJobFailed, "", {}, {}});
    std::this_thread::sleep_for(20ms);
    bus.Unsubscribe(s.id);
  });
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), 5s);
  auto e = s.queue->receive(ctx);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, "job_failed");
  EXPECT_FALSE(s.queue->receive(ctx));
  EXPECT_FALSE(ctx.done());  // ended by the close, not the time-out
  cancel();
}

TEST(Bus, PublishStampsOnlyAZeroTime) {
  Bus bus;
  auto s = bus.Subscribe();
  base::SysTime given = std::chrono::sys_days{std::chrono::year{2026} / 3 / 5} + 7h;
  bus.Publish({kEventStatsUpdated, "", {}, given});
  auto before = std::chrono::system_clock::now();
  bus.Publish({kEventStatsUpdated, "", {}, {}});
  auto e1 = receiveSoon(*s.queue);
  auto e2 = receiveSoon(*s.queue);
  ASSERT_TRUE(e1 && e2);
  EXPECT_EQ(e1->Time, given);
  EXPECT_GE(e2->Time, before);
}

TEST(Event, JsonForm) {
  base::SysTime t = std::chrono::sys_days{std::chrono::year{2026} / 3 / 5} + 7h + 8min + 9s +
                    std::chrono::nanoseconds(120000000);
  Event plain{kEventStatsUpdated, "Job deleted", {}, t};
  nlohmann::ordered_json j;
  to_json(j, plain);
  // The text carries the local offset, so the wanted time is formatted here rather than written
  // out.
  std::string time = base::formatRFC3339Nano(t);
  EXPECT_TRUE(time.find(".12") != std::string::npos) << time;
  EXPECT_EQ(j.dump(),
            R"({"type":"stats_updated","message":"Job deleted","time":")" + time + R"("})");

  Event data{
      kEventConnectionTested, "<ok>", {{"success", true}, {"connection_id", std::string("c")}}, t};
  // EventData is a sorted map, so "connection_id" comes before "success" although it was given
  // second.
  EXPECT_EQ(encode(data), R"({"type":"connection_tested","message":"\u003cok\u003e","data":)"
                          R"({"connection_id":"c","success":true},"time":")" +
                              time + R"("})");
}

}  // namespace
}  // namespace varnel::events
