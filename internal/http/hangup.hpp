#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/context.hpp"

namespace varnel::http {

// Watches the sockets of requests in progress and cancels a request's context when its
// client hangs up (the peer's FIN or a reset), so long handlers and event streams end.
class HangupWatcher {
 public:
  HangupWatcher();
  ~HangupWatcher();
  HangupWatcher(const HangupWatcher&) = delete;
  HangupWatcher& operator=(const HangupWatcher&) = delete;

  class Watch {
   public:
    Watch() = default;
    Watch(HangupWatcher* owner, std::uint64_t id) : owner_(owner), id_(id) {}
    Watch(Watch&& o) noexcept : owner_(o.owner_), id_(o.id_) { o.owner_ = nullptr; }
    Watch& operator=(Watch&&) = delete;
    ~Watch() {
      if (owner_) owner_->remove(id_);
    }

   private:
    HangupWatcher* owner_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // Calls cancel once when fd's peer goes away, until the Watch is destroyed.
  [[nodiscard]] Watch watch(int fd, base::CancelFunc cancel);

 private:
  struct Entry {
    int fd;
    base::CancelFunc cancel;
  };
  void remove(std::uint64_t id);
  void loop();

  int epollFd_ = -1;
  int wakeFd_ = -1;
  std::mutex mu_;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, Entry> entries_;
  std::thread thread_;
};

}  // namespace varnel::http
