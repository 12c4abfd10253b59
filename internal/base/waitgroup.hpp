#pragma once

#include <condition_variable>
#include <mutex>

#include "internal/base/context.hpp"

namespace varnel::base {

// Counts running tasks; wait() returns when the count is back at zero.
class WaitGroup {
 public:
  void add(int n = 1);
  void done();
  void wait();
  // Waits until zero or the context ends; false when the context ended first.
  bool wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int count_ = 0;
};

}  // namespace varnel::base
