#include "internal/base/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace varnel::base {

namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable_any cv;
  bool isDone = false;
  ErrorKind reason = ErrorKind::None;
  std::optional<Clock::time_point> deadline;
  std::stop_source stop;
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // A cancelled parent reaches its children one callback at a time; until then a child
  // still reads as done through this link.
  std::shared_ptr<ContextState> parent;
  DoneRegistration parentLink;
  std::uint64_t runningId = 0;
  std::thread::id runningThread;

  // Callbacks run one at a time, outside the lock; the one running is marked so that a
  // registration being reset waits for it instead of returning while it still runs.
  void cancel(ErrorKind why) {
    {
      std::lock_guard lock(mu);
      if (isDone) return;
      isDone = true;
      reason = why;
    }
    stop.request_stop();
    cv.notify_all();
    std::unique_lock lock(mu);
    while (!callbacks.empty()) {
      auto node = callbacks.extract(callbacks.begin());
      runningId = node.key();
      runningThread = std::this_thread::get_id();
      lock.unlock();
      node.mapped()();
      lock.lock();
      runningId = 0;
      cv.notify_all();
    }
  }
};

}  // namespace detail

namespace {

using detail::ContextState;

// One thread fires every deadline; contexts without one cost nothing.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static auto* timer = new DeadlineTimer();  // never destroyed: used until _Exit
    return *timer;
  }

  void add(Clock::time_point when, const std::shared_ptr<ContextState>& state) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace(when, state);
      if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto state = first->second.lock();
      queue_.erase(first);
      lock.unlock();
      if (state) state->cancel(ErrorKind::DeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<ContextState>> queue_;
  std::thread thread_;
};

std::shared_ptr<ContextState> childOf(const std::shared_ptr<ContextState>& parent) {
  auto child = std::make_shared<ContextState>();
  if (!parent) return child;
  child->parent = parent;
  std::lock_guard lock(parent->mu);
  child->deadline = parent->deadline;
  return child;
}

// Why the context or the nearest of its ancestors ended; None while all are live.
ErrorKind doneReason(ContextState* state) {
  for (; state != nullptr; state = state->parent.get()) {
    std::lock_guard lock(state->mu);
    if (state->isDone) return state->reason;
  }
  return ErrorKind::None;
}

}  // namespace

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void DoneRegistration::reset() {
  if (!state_) return;
  {
    std::unique_lock lock(state_->mu);
    state_->callbacks.erase(id_);
    // A callback may not reset its own registration's wait (it would wait for itself).
    state_->cv.wait(lock, [&] {
      return state_->runningId != id_ || state_->runningThread == std::this_thread::get_id();
    });
  }
  state_.reset();
  id_ = 0;
}

Context Context::background() {
  return Context(nullptr);
}

bool Context::done() const {
  return doneReason(state_.get()) != ErrorKind::None;
}

Status Context::err() const {
  switch (doneReason(state_.get())) {
    case ErrorKind::None:
      return {};
    case ErrorKind::DeadlineExceeded:
      return fail("context deadline exceeded", ErrorKind::DeadlineExceeded);
    default:
      return fail("context canceled", ErrorKind::Canceled);
  }
}

std::optional<Clock::time_point> Context::deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

std::stop_token Context::stopToken() const {
  if (!state_) return {};
  return state_->stop.get_token();
}

DoneRegistration Context::onDone(std::function<void()> fn) const {
  if (!state_) return {};
  std::unique_lock lock(state_->mu);
  if (state_->isDone) {
    lock.unlock();
    fn();
    return {};
  }
  auto id = state_->nextId++;
  state_->callbacks.emplace(id, std::move(fn));
  return DoneRegistration(state_, id);
}

bool Context::waitUntil(Clock::time_point until) const {
  if (!state_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait_until(lock, until, [&] { return state_->isDone; });
  return state_->isDone;
}

void CancelFunc::operator()() const {
  if (state_) state_->cancel(ErrorKind::Canceled);
}

std::pair<Context, CancelFunc> withCancel(const Context& parent) {
  auto child = childOf(parent.state_);
  if (parent.state_) {
    std::weak_ptr<ContextState> weak = child;
    // The parent's reason is fixed before its callbacks run, so it is read without its lock.
    child->parentLink = parent.onDone([weak, pstate = parent.state_.get()] {
      if (auto c = weak.lock()) c->cancel(pstate->reason);
    });
  }
  return {Context(child), CancelFunc(child)};
}

std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = withCancel(parent);
  auto& state = ctx.state_;
  bool earlier = false;
  {
    std::lock_guard lock(state->mu);
    if (!state->deadline || deadline < *state->deadline) {
      state->deadline = deadline;
      earlier = true;
    }
  }
  if (earlier) {
    if (Clock::now() >= deadline) {
      state->cancel(ErrorKind::DeadlineExceeded);
    } else {
      DeadlineTimer::instance().add(deadline, state);
    }
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> withTimeout(const Context& parent, Clock::duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

Status sleepFor(const Context& ctx, Clock::duration d) {
  if (ctx.waitUntil(Clock::now() + d)) return ctx.err();
  return {};
}

}  // namespace varnel::base
