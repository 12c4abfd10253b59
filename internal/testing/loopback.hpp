#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

// Loopback sockets for the tests' stand-in servers and relays.
namespace varnel::testing {

// A socket listening on a loopback port the kernel picked, for the tests' stand-in servers and
// relays; fd is -1 when it could not be made.
struct LoopbackListener {
  int fd = -1;
  int port = 0;
};

inline LoopbackListener listenLoopback(int backlog = 16) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return {};
  }
  return {fd, ntohs(a.sin_port)};
}

// A port nothing listens on (once the probe socket is closed).
inline int freePort() {
  auto l = listenLoopback(1);
  if (l.fd >= 0) ::close(l.fd);
  return l.port;
}

// A stand-in server that accepts every connection and never speaks: it holds them open and
// counts them.
class SilentServer {
 public:
  SilentServer() : listener_(listenLoopback(128)) {
    if (listener_.fd < 0) return;
    ::fcntl(listener_.fd, F_SETFL, O_NONBLOCK);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{listener_.fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) (void)acceptOne();
      }
    });
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  ~SilentServer() {
    thread_ = {};
    for (int fd : held_)
      ::close(fd);
    if (listener_.fd >= 0) ::close(listener_.fd);
  }

  bool ok() const { return listener_.fd >= 0; }
  int port() const { return listener_.port; }
  // Waits until n connections in all have been accepted; false when `within` passed first.
  bool waitAccepted(int n, std::chrono::milliseconds within) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] { return static_cast<int>(held_.size()) >= n; });
  }
  // Every connection made so far, those still waiting in the listener's queue included.
  int accepted() {
    while (acceptOne()) {
    }
    std::lock_guard lock(mu_);
    return static_cast<int>(held_.size());
  }

 private:
  bool acceptOne() {
    int fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    std::lock_guard lock(mu_);
    held_.push_back(fd);
    cv_.notify_all();
    return true;
  }

  LoopbackListener listener_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> held_;
  std::jthread thread_;
};

}  // namespace varnel::testing
