/*
 * Checks the refill, the splitting of large waits, and that a blocked wait reacts to new limits or
 * a cancelled context. The refill test moves its clock by hand, while the others run on the real
 * one.
 */
#include "internal/transfer/token_bucket.hpp"

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <thread>

namespace varnel::transfer {
namespace {

using namespace std::chrono_literals;

// The count rises under the bucket's mutex, which the waiter gives up only by sleeping, so nonzero
// means the wait is blocked.
void untilWaiting(const TokenBucket& b) {
  while (b.waiting() == 0)
    std::this_thread::yield();
}

TEST(TokenBucket, AccruesAtTheRateUpToTheBurst) {
  auto now = base::Clock::time_point{} + 1h;
  TokenBucket b([&] { return now; });
  auto ctx = base::Context::background();
  b.setLimits(10, 100);
  EXPECT_TRUE(b.wait(ctx, 100));  // starts full
  // 5 s at 10 per second yields exactly the 50 tokens taken next.
  now += 5s;
  EXPECT_TRUE(b.wait(ctx, 50));
  now += 1h;
  EXPECT_TRUE(b.wait(ctx, 100));  // never more than the burst held

  auto [done, cancel] = base::withCancel(ctx);
  cancel();
  auto starved = b.wait(done, 1);
  ASSERT_FALSE(starved);
  EXPECT_EQ(starved.error().message(), "context canceled");
}

TEST(TokenBucket, LargeWaitsGoInPiecesOfTheBurst) {
  TokenBucket b;
  b.setLimits(1e12, 10);
  // Takes 100 pieces of 10, each refilled almost at once at this rate.
  EXPECT_TRUE(b.wait(base::Context::background(), 1000));
}

TEST(TokenBucket, WaitFollowsALaterRateChange) {
  for (double released : {std::numeric_limits<double>::infinity(), 1e12}) {
    TokenBucket b;
    b.setLimits(0, 10);
    auto ctx = base::Context::background();
    // Drains the full bucket, so at rate 0 the next wait has to block.
    ASSERT_TRUE(b.wait(ctx, 10));
    auto waiter = std::async(std::launch::async, [&] { return b.wait(ctx, 5); });
    untilWaiting(b);
    b.setLimits(released, 10);
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
  }
}

TEST(TokenBucket, WaitEndsWithItsContext) {
  TokenBucket b;
  b.setLimits(0, 10);
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  ASSERT_TRUE(b.wait(ctx, 10));
  auto waiter = std::async(std::launch::async, [&] { return b.wait(ctx, 1); });
  untilWaiting(b);
  cancel();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  auto r = waiter.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
}

}  // namespace
}  // namespace varnel::transfer
