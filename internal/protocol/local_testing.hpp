#pragma once

// Special files for the tests of local listings and copies, and a way for a test run as root
// to meet a folder it cannot read.

#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace varnel::protocol::testing {

// A Unix socket bound at path and closed again: its file stays. False when it could not be made.
inline bool makeSocket(const std::filesystem::path& path) {
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(s);
  return bound;
}

// While it lives, the calling thread, and every thread it starts, is refused what the file
// permissions refuse, as an unprivileged user is: root's override of them is dropped from
// its effective capabilities (kept permitted, so they come back at the end). ok() is false
// when the capabilities could not be changed.
class WithoutFileAccessOverride {
 public:
  WithoutFileAccessOverride() { ok_ = set(false); }
  ~WithoutFileAccessOverride() {
    if (ok_) (void)set(true);
  }
  WithoutFileAccessOverride(const WithoutFileAccessOverride&) = delete;
  WithoutFileAccessOverride& operator=(const WithoutFileAccessOverride&) = delete;
  bool ok() const { return ok_; }

 private:
  static bool set(bool on) {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &head, data) != 0) return false;
    const unsigned mask = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    data[0].effective =
        on ? data[0].effective | (data[0].permitted & mask) : data[0].effective & ~mask;
    return ::syscall(SYS_capset, &head, data) == 0;
  }
  bool ok_ = false;
};

}  // namespace varnel::protocol::testing
