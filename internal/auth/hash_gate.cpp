/*
 * Counts free hash turns under a mutex: enter takes one or waits, and a Turn's destructor returns
 * it through leave.
 */
#include "internal/auth/hash_gate.hpp"

#include <algorithm>
#include <thread>

namespace varnel::auth {

HashGate::Turn::~Turn() {
  if (gate_) gate_->leave();
}

// Zero slots would make every caller time out, so one is the least.
HashGate::HashGate(std::size_t slots, std::chrono::milliseconds wait)
    : slots_(std::max<std::size_t>(slots, 1)), wait_(wait), free_(slots_) {}

base::Result<HashGate::Turn> HashGate::enter(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  const auto until = base::Clock::now() + wait_.load();
  if (!cv_.wait_until(lock, ctx.stopToken(), until, [&] { return free_ > 0; })) {
    // The context's own error goes first; only a plain timeout is reported as busy.
    VN_TRY(ctx.err());
    return base::fail("password checks busy: no turn came in time",
                      base::ErrorKind::DeadlineExceeded);
  }
  --free_;
  return Turn(this);
}

void HashGate::leave() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  cv_.notify_one();
}

std::size_t defaultHashSlots() {
  return std::max<std::size_t>(std::thread::hardware_concurrency(), 2);
}

}  // namespace varnel::auth
