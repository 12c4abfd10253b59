// Copies every file below SRC to DST through the local handler (ReadFile then WriteFile), one
// file after another as `cp -r` does, and prints the seconds it took.
#include <chrono>
#include <cstdio>

#include "internal/base/helper_process.hpp"
#include "internal/protocol/local.hpp"

int main(int argc, char** argv) {
  varnel::base::runHelperIfAsked(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: local_copy_bench SRC DST\n");
    return 2;
  }
  using namespace varnel;
  auto ctx = base::Context::background();
  protocol::Local local;
  protocol::Endpoint src, dst;
  src.Path = argv[1];
  dst.Path = argv[2];
  auto start = std::chrono::steady_clock::now();
  auto listing = local.ListFiles(ctx, src);
  if (!listing || !listing->complete) {
    std::fprintf(stderr, "listing failed\n");
    return 1;
  }
  for (const auto& f : listing->files) {
    auto in = local.ReadFile(ctx, src, f.Path);
    if (!in) {
      std::fprintf(stderr, "%s\n", in.error().message().c_str());
      return 1;
    }
    auto written = local.WriteFile(ctx, dst, f.Path, **in, f.Size);
    auto closed = (*in)->close();
    if (!written || !closed) {
      std::fprintf(stderr, "%s\n", (!written ? written.error() : closed.error()).message().c_str());
      return 1;
    }
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.3f\n", took.count());
  return 0;
}
