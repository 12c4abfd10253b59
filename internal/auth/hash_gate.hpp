#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace varnel::auth {

// Bounds how many password hashes run at once: each holds tens of MiB for its time, so
// sign-ins without a bound would take the machine's memory. A hash waits its turn for a
// while, then gives up.
class HashGate {
 public:
  // A turn, given back when destroyed.
  class Turn {
   public:
    Turn(Turn&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    ~Turn();

   private:
    friend class HashGate;
    explicit Turn(HashGate* gate) : gate_(gate) {}
    HashGate* gate_;
  };

  HashGate(std::size_t slots, std::chrono::milliseconds wait);

  // Waits for a turn up to the gate's wait: "password checks busy" (kind DeadlineExceeded)
  // when none came, ctx's error when it ended first.
  base::Result<Turn> enter(const base::Context& ctx);
  // Tests lower the wait.
  void setWait(std::chrono::milliseconds wait) { wait_ = wait; }
  std::size_t slots() const { return slots_; }

 private:
  void leave();

  const std::size_t slots_;
  std::atomic<std::chrono::milliseconds> wait_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::size_t free_;
};

// As many hashes at once as the machine has cores, at least 2.
std::size_t defaultHashSlots();
// How long a sign-in waits for its turn before it is answered "busy".
inline constexpr std::chrono::seconds kHashWait{10};

}  // namespace varnel::auth
