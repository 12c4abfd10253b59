// Uploads every file below SRC through one remote handler with BENCH_STREAMS workers (4, the
// engine's default), each file as a worker does it (the parent folder first), and prints the
// seconds taken. The endpoint comes from the environment: BENCH_PROTOCOL (s3, ftp, webdav),
// BENCH_HOST, BENCH_PORT, BENCH_USER, BENCH_PASS, BENCH_DOMAIN, BENCH_PATH. BENCH_SFTP_SESSIONS
// caps the SFTP sessions per account (4 by default).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/helper_process.hpp"
#include "internal/base/slashpath.hpp"
#include "internal/protocol/local.hpp"
#include "internal/protocol/registry.hpp"
#include "internal/protocol/sftp.hpp"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  varnel::base::runHelperIfAsked(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: remote_copy_bench SRC (endpoint in BENCH_* variables)\n");
    return 2;
  }
  using namespace varnel;
  auto ctx = base::Context::background();
  auto registry = protocol::Registry::NewRegistry();
  if (!env("BENCH_SFTP_SESSIONS").empty()) {
    protocol::SFTPOptions o;
    o.maxSessionsPerKey = std::stoi(env("BENCH_SFTP_SESSIONS"));
    registry->Register(protocol::NewSFTP(o));
  }
  auto remote = registry->Get(env("BENCH_PROTOCOL"));
  if (!remote) {
    std::fprintf(stderr, "%s\n", remote.error().message().c_str());
    return 2;
  }
  protocol::Local local;
  protocol::Endpoint src, dst;
  src.Path = argv[1];
  dst.Protocol = env("BENCH_PROTOCOL");
  dst.Host = env("BENCH_HOST");
  dst.Port = env("BENCH_PORT").empty() ? 0 : std::stoi(env("BENCH_PORT"));
  dst.User = env("BENCH_USER");
  dst.Pass = env("BENCH_PASS");
  dst.Domain = env("BENCH_DOMAIN");
  dst.Path = env("BENCH_PATH");

  // BENCH_DIRECTION=download copies the remote tree below BENCH_PATH into SRC instead.
  bool download = env("BENCH_DIRECTION") == "download";
  auto start = std::chrono::steady_clock::now();
  protocol::Handler& from = download ? **remote : static_cast<protocol::Handler&>(local);
  protocol::Handler& to = download ? static_cast<protocol::Handler&>(local) : **remote;
  const protocol::Endpoint& fromEp = download ? dst : src;
  const protocol::Endpoint& toEp = download ? src : dst;
  auto listing = from.ListFiles(ctx, fromEp);
  if (!listing || !listing->complete) {
    std::fprintf(stderr, "listing failed\n");
    return 1;
  }
  // The destination base, as a job's preflight expects it to exist.
  if (auto made = to.MkdirAll(ctx, toEp, ""); !made) {
    std::fprintf(stderr, "%s\n", made.error().message().c_str());
    return 1;
  }
  // One file through the handlers, as a worker copies it.
  auto copyOne = [&](const protocol::FileInfo& f) -> base::Status {
    auto parent = base::dirName(f.Path);
    if (parent != ".") VN_TRY(to.MkdirAll(ctx, toEp, parent));
    auto in = from.ReadFile(ctx, fromEp, f.Path);
    if (!in) return std::unexpected(in.error());
    auto written = to.WriteFile(ctx, toEp, f.Path, **in, f.Size);
    auto closed = (*in)->close();
    VN_TRY(written);
    return closed;
  };
  int streams = env("BENCH_STREAMS").empty() ? 4 : std::stoi(env("BENCH_STREAMS"));
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < streams; ++i)
      workers.emplace_back([&] {
        for (std::size_t k; !failed && (k = next++) < listing->files.size();) {
          if (auto st = copyOne(listing->files[k]); !st) {
            std::fprintf(stderr, "%s\n", st.error().message().c_str());
            failed = true;
          }
        }
      });
  }
  if (failed) return 1;
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.3f\n", took.count());
  return 0;
}
