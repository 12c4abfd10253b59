#pragma once

// Helper processes: work this executable runs in a child of its own, so that a library call
// that cannot be interrupted holds that child only, and ending the work is ending the child.
// The child is this executable again, started as `EXE --helper NAME`; it speaks with its parent
// over one socket, its descriptor kHelperFd.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/unique_fd.hpp"

namespace varnel::base {

inline constexpr int kHelperFd = 3;
// Where the child finds the one descriptor its parent may hand it besides (shared memory).
inline constexpr int kHelperSharedFd = 4;
// How a helper's process names itself (its comm, cut to 15 bytes): this, then its name.
inline constexpr std::string_view kHelperComm = "varnel ";

// A helper's work in the child: it serves the socket fd and gives the child's exit code.
using HelperMain = int (*)(int fd);

// Makes a helper known by name; called from a static initialiser of the file that has it.
bool registerHelper(std::string_view name, HelperMain main);

// Called first by every main: in a helper's child it runs the helper and ends the process with
// the helper's code (no static destructors run: the parent's state is not the child's).
void runHelperIfAsked(int argc, char** argv);

// A running helper, seen from its parent.
class HelperProcess {
 public:
  // shared, when given, is the child's kHelperSharedFd.
  static Result<std::unique_ptr<HelperProcess>> spawn(std::string_view name, int shared = -1);
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;
  // Lets a live child end on its own (its socket closes) for a moment, then kills it; reaps it.
  ~HelperProcess();

  int fd() const { return fd_.get(); }
  pid_t pid() const { return pid_; }
  // Ends the child at once and shuts the socket down, so whatever waits on it returns. From
  // any thread; never blocks.
  void kill();

 private:
  HelperProcess(pid_t pid, UniqueFd fd) : pid_(pid), fd_(std::move(fd)) {}
  pid_t pid_;
  UniqueFd fd_;
  std::mutex mu_;
  bool killed_ = false;
};

}  // namespace varnel::base
