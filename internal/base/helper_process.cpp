#include "internal/base/helper_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>

extern char** environ;

namespace varnel::base {

namespace {

constexpr std::string_view kHelperFlag = "--helper";

std::map<std::string, HelperMain, std::less<>>& helpers() {
  static std::map<std::string, HelperMain, std::less<>> all;
  return all;
}

// A descriptor above the ones the child's set-up writes to (0 to kHelperSharedFd),
// close-on-exec.
Result<UniqueFd> aboveHelperFds(int fd) {
  UniqueFd moved(::fcntl(fd, F_DUPFD_CLOEXEC, kHelperSharedFd + 1));
  if (moved.get() < 0) return std::unexpected(errnoError(errno, "dup"));
  return moved;
}

// posix_spawn's set-up of the child: the socket as kHelperFd, the shared descriptor (if any)
// as kHelperSharedFd, nothing else inherited, no terminal input or output, no signal blocked.
class SpawnSetUp {
 public:
  SpawnSetUp(int childFd, int sharedFd) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions_, childFd, kHelperFd);
    if (sharedFd >= 0) posix_spawn_file_actions_adddup2(&actions_, sharedFd, kHelperSharedFd);
    posix_spawn_file_actions_addclosefrom_np(&actions_, kHelperSharedFd + 1);
    posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnSetUp() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetUp(const SpawnSetUp&) = delete;
  SpawnSetUp& operator=(const SpawnSetUp&) = delete;
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

bool registerHelper(std::string_view name, HelperMain main) {
  helpers().emplace(std::string(name), main);
  return true;
}

void runHelperIfAsked(int argc, char** argv) {
  if (argc < 3 || argv[1] != kHelperFlag) return;
  auto it = helpers().find(std::string_view(argv[2]));
  if (it == helpers().end()) ::_exit(127);
  // Named for what it is in ps and top, which would show the "exe" it was started through.
  std::string name = std::string(kHelperComm) + it->first;
  ::prctl(PR_SET_NAME, name.substr(0, 15).c_str());
  ::_exit(it->second(kHelperFd));
}

Result<std::unique_ptr<HelperProcess>> HelperProcess::spawn(std::string_view name, int shared) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    return std::unexpected(errnoError(errno, "socketpair"));
  UniqueFd parent(ends[0]);
  UniqueFd childEnd(ends[1]);
  // Above the descriptors the set-up writes to, so no dup2 lands on one still to be read.
  VN_ASSIGN(child, aboveHelperFds(childEnd.get()));
  UniqueFd sharedCopy;
  if (shared >= 0) {
    VN_ASSIGN(copy, aboveHelperFds(shared));
    sharedCopy = std::move(copy);
  }
  std::string helperName(name);
  std::string program = "varnel";
  std::string flag(kHelperFlag);
  char* args[] = {program.data(), flag.data(), helperName.data(), nullptr};
  SpawnSetUp setUp(child.get(), sharedCopy.get());
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, "/proc/self/exe", setUp.actions(), setUp.attr(), args, environ);
  if (rc != 0) return std::unexpected(errnoError(rc, "start helper " + helperName));
  return std::unique_ptr<HelperProcess>(new HelperProcess(pid, std::move(parent)));
}

void HelperProcess::kill() {
  std::lock_guard lock(mu_);
  if (killed_) return;
  killed_ = true;
  ::kill(pid_, SIGKILL);
  ::shutdown(fd_.get(), SHUT_RDWR);
}

HelperProcess::~HelperProcess() {
  bool killed = false;
  {
    std::lock_guard lock(mu_);
    killed = killed_;
  }
  if (!killed) {
    ::shutdown(fd_.get(), SHUT_RDWR);
    // A moment to end its work in order (an SMB session's log-off), never more.
    for (int i = 0; i < 20; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
  }
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace varnel::base
