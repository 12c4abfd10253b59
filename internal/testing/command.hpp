#pragma once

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

}  // namespace varnel::testing
