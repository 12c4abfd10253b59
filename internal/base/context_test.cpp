/*
 * Checks how an ending travels from a context to its children, callbacks and waiters, and how a
 * WaitGroup waits with and without a context. The context tests mostly build a short chain from
 * Context::background(), end one link through its CancelFunc or a timeout, then read done(), err()
 * or a variable set by an onDone callback. Each registration is held in a local for as long as its
 * callback is wanted, since destroying it takes the callback away.
 */
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/context.hpp"
#include "internal/base/waitgroup.hpp"

namespace varnel::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  auto ctx = Context::background();
  EXPECT_FALSE(ctx.done());
  EXPECT_TRUE(ctx.err());
  EXPECT_TRUE(sleepFor(ctx, 1ms));
}

TEST(Context, CancelReachesChildrenWithExactText) {
  auto [parent, cancel] = withCancel(Context::background());
  auto [child, child_cancel] = withCancel(parent);
  std::atomic<int> fired = 0;
  auto reg = child.onDone([&] { ++fired; });
  cancel();
  cancel();  // idempotent
  EXPECT_TRUE(child.done());
  EXPECT_EQ(child.err().error().message(), "context canceled");
  EXPECT_TRUE(child.err().error().is(ErrorKind::Canceled));
  EXPECT_EQ(fired, 1);
  // Registering on a done context runs at once.
  auto late = child.onDone([&] { ++fired; });
  EXPECT_EQ(fired, 2);
}

// A parent's cancellation reaches its children one callback after another; a child reads as
// done from the first moment, so work that checks it starts nothing more meanwhile.
TEST(Context, ChildReadsAsDoneBeforeTheCancelReachesIt) {
  auto [parent, cancel] = withCancel(Context::background());
  // Declared ahead of the callback that captures it by reference; the real child is assigned only
  // after that callback is registered.
  Context child = Context::background();
  std::string seen;
  // Registered before the child exists, so it runs before the child's own link.
  auto first = parent.onDone([&] { seen = child.err() ? "live" : child.err().error().message(); });
  auto [made, childCancel] = withCancel(parent);
  child = made;
  cancel();
  EXPECT_EQ(seen, "context canceled");
}

TEST(Context, ChildCancelLeavesParent) {
  auto [parent, cancel] = withCancel(Context::background());
  auto [child, child_cancel] = withCancel(parent);
  child_cancel();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(parent.done());
}

TEST(Context, DeadlineFiresAndWakesWaiters) {
  auto [ctx, cancel] = withTimeout(Context::background(), 30ms);
  auto start = Clock::now();
  auto st = sleepFor(ctx, 5s);
  // The 30 ms deadline must cut the 5 s sleep short; 2 s leaves room for a slow machine.
  EXPECT_LT(Clock::now() - start, 2s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  // A child made from a context that has already ended reports the parent's reason, not a plain
  // cancellation.
  auto [child, c2] = withCancel(ctx);
  EXPECT_EQ(child.err().error().message(), "context deadline exceeded");
}

TEST(Context, RemovedRegistrationNeverRuns) {
  auto [ctx, cancel] = withCancel(Context::background());
  bool fired = false;
  {
    // The inner scope destroys the registration before cancel() runs.
    auto reg = ctx.onDone([&] { fired = true; });
  }
  cancel();
  EXPECT_FALSE(fired);
}

TEST(WaitGroup, WaitsForTasksAndHonoursContext) {
  WaitGroup wg;
  std::atomic<int> n = 0;
  for (int i = 0; i < 4; ++i) {
    wg.add();
    std::thread([&] {
      std::this_thread::sleep_for(5ms);
      ++n;
      wg.done();
    }).detach();
  }
  wg.wait();
  EXPECT_EQ(n, 4);
  // This task stays open during the wait, so only the 10 ms timeout can end it; the done() below
  // balances the count.
  wg.add();
  auto [ctx, cancel] = withTimeout(Context::background(), 10ms);
  EXPECT_FALSE(wg.wait(ctx));
  wg.done();
}

}  // namespace
}  // namespace varnel::base

namespace varnel::base {
namespace {

TEST(Context, ResetWaitsForARunningCallback) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::atomic<bool> started = false, finished = false;
  auto reg = ctx.onDone([&] {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
  });
  std::thread canceller([&, c = cancel] { c(); });
  // Wait until the callback is running on the other thread, so that reset() meets it during its 50
  // ms sleep and has something to wait for.
  while (!started)
    std::this_thread::yield();
  reg.reset();
  EXPECT_TRUE(finished);
  canceller.join();
}

}  // namespace
}  // namespace varnel::base
