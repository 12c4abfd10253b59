/*
 * Runs one thread that waits in epoll for sockets to hang up and calls the cancel function
 * registered for each. The epoll data carries an id rather than a pointer, so an event for an
 * entry already removed finds nothing in the map.
 */
#include "internal/http/hangup.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace varnel::http {

namespace {
constexpr std::uint64_t kWakeId = 0;
}

HangupWatcher::HangupWatcher() {
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
  thread_ = std::thread([this] { loop(); });
}

HangupWatcher::~HangupWatcher() {
  std::uint64_t one = 1;
  // The wake event makes loop() return; the join must come before the closes because the thread
  // still waits on these descriptors.
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  thread_.join();
  ::close(wakeFd_);
  ::close(epollFd_);
}

HangupWatcher::Watch HangupWatcher::watch(int fd, base::CancelFunc cancel) {
  std::lock_guard lock(mu_);
  std::uint64_t id = nextId_++;
  // The entry goes in before the socket is armed, so an immediate event finds its cancel function.
  entries_.emplace(id, Entry{fd, std::move(cancel)});
  // Only the peer's FIN or an error: data the client pipelines must not wake us.
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev);
  return Watch(this, id);
}

void HangupWatcher::remove(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  epoll_ctl(epollFd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  entries_.erase(it);
}

void HangupWatcher::loop() {
  epoll_event events[32];
  for (;;) {
    int n = epoll_wait(epollFd_, events, 32, -1);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kWakeId) return;
      base::CancelFunc cancel;
      {
        std::lock_guard lock(mu_);
        auto it = entries_.find(events[i].data.u64);
        if (it != entries_.end()) cancel = it->second.cancel;
      }
      // Called on a copy with the mutex released, so a cancel that leads to watch() or remove()
      // cannot deadlock.
      if (cancel) cancel();
    }
  }
}

}  // namespace varnel::http
