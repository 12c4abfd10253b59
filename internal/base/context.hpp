#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "internal/base/error.hpp"

namespace varnel::base {

namespace detail {
struct ContextState;
}

using Clock = std::chrono::steady_clock;

// Undoes an onDone registration when destroyed; the callback never runs after that.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(std::shared_ptr<detail::ContextState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  DoneRegistration(DoneRegistration&& other) noexcept { *this = std::move(other); }
  DoneRegistration& operator=(DoneRegistration&& other) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration() { reset(); }
  void reset();

 private:
  std::shared_ptr<detail::ContextState> state_;
  std::uint64_t id_ = 0;
};

// Cancellation plus deadline with a parent chain: a cheap, copyable handle.
class Context {
 public:
  // A context that is never done.
  static Context background();

  bool done() const;
  // "context canceled" (kind Canceled) or "context deadline exceeded" (kind DeadlineExceeded);
  // ok while the context is live.
  Status err() const;
  std::optional<Clock::time_point> deadline() const;
  // Stops when the context is done; for condition_variable_any waits.
  std::stop_token stopToken() const;
  // Runs fn once when the context becomes done (at once, on this thread, if it already is).
  // fn must not block; it is meant to interrupt blocking I/O.
  [[nodiscard]] DoneRegistration onDone(std::function<void()> fn) const;
  // Blocks until the context is done or the time point passes; true when done.
  bool waitUntil(Clock::time_point until) const;

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> withCancel(const Context& parent);
  friend std::pair<Context, class CancelFunc> withDeadline(const Context& parent,
                                                           Clock::time_point deadline);
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// Cancels its context; idempotent, safe from any thread. An empty CancelFunc does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend std::pair<Context, CancelFunc> withCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> withDeadline(const Context& parent,
                                                     Clock::time_point deadline);
  explicit CancelFunc(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

std::pair<Context, CancelFunc> withCancel(const Context& parent);
std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> withTimeout(const Context& parent, Clock::duration timeout);

// Waits for d unless the context ends first, then its error.
Status sleepFor(const Context& ctx, Clock::duration d);

}  // namespace varnel::base
