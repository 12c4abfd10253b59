#include <csignal>
#include <string>
#include <vector>

#include "cmd/varnel/cli.hpp"
#include "internal/base/helper_process.hpp"

int main(int argc, char** argv) {
  varnel::base::runHelperIfAsked(argc, argv);
  // A closed peer must surface as a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  auto root = varnel::cli::newRootCommand();
  return root->execute(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
