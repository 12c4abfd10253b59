#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

// Runs a shell command for a test and keeps what it printed.
namespace varnel::testing {

// A shell command's standard output and its exit status (-1 when it could not be run).
struct CommandRun {
  int status = -1;
  std::string out;
};

inline CommandRun runCommand(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  CommandRun run;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
    run.out.append(buf, n);
  run.status = ::pclose(p);
  return run;
}

// Whether the child pid has ended; it is left for its own wait to collect.
inline bool hasEnded(pid_t pid) {
  siginfo_t info{};
  return pid > 0 &&
         ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

}  // namespace varnel::testing
