/*
 * A mutex guards the count, and a change that leaves it at zero or below wakes the waiters.
 */
#include "internal/base/waitgroup.hpp"

namespace varnel::base {

void WaitGroup::add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ <= 0) cv_.notify_all();
}

void WaitGroup::done() {
  add(-1);
}

void WaitGroup::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ <= 0; });
}

bool WaitGroup::wait(const Context& ctx) {
  std::unique_lock lock(mu_);
  // Returns the predicate's last result, so a count already at zero gives true even after a stop
  // request.
  return cv_.wait(lock, ctx.stopToken(), [&] { return count_ <= 0; });
}

}  // namespace varnel::base
