// Serves the embedded static tree and a small JSON route for bench/http/run.sh.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal/http/server.hpp"
#include "internal/http/static_files.hpp"
#include "internal/server/static_tree.hpp"

int main(int argc, char** argv) {
  using namespace varnel;
  // Exit status 2 stands for a wrong command line and 1, further down, for a server that could not
  // listen or stopped with an error.
  if (argc != 2) {
    std::fprintf(stderr, "usage: http_bench_server PORT\n");
    return 2;
  }
  // A client that closes early can make a later write raise SIGPIPE, which ends the process by
  // default; ignored, the write fails with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  http::FileServer files(base::embed::staticFiles());
  http::Router router;
  router.get("/static/*", files.handler());
  router.get("/api/health", [](http::Request&, http::Response& r) {
    r.headers.set("Content-Type", "application/json");
    r.write("{\"status\":\"ok\"}\n");
  });
  http::ServerOptions options;
  options.port = std::atoi(argv[1]);
  http::Server server(options, router.handler());
  if (auto st = server.listenAndServe(); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
}
