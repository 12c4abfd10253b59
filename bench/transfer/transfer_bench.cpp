// Runs a stored local-to-local pair through the engine's RunJob, as the server would, and prints
// the job's outcome and the seconds it took. The database (made on first use) keeps the pair,
// so a second call with the same database is a re-run of the same pair.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/base/helper_process.hpp"
#include "internal/base/random.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/database/queries/job_states.hpp"
#include "internal/log/log.hpp"
#include "internal/protocol/handler.hpp"
#include "internal/protocol/registry.hpp"
#include "internal/transfer/engine/engine.hpp"

namespace {

using namespace varnel;
namespace q = database::queries;

base::Result<std::string> storedPair(const q::Queries& qs, const std::string& src,
                                     const std::string& dst) {
  auto ctx = base::Context::background();
  auto pairs = qs.ListTransferPairs(ctx);
  if (!pairs) return std::unexpected(pairs.error());
  if (!pairs->empty()) return pairs->front().ID;
  q::CreateConnectionParams c;
  c.ID = base::newUUID();
  c.Name = "bench local";
  c.Protocol = "local";
  c.BasePath = "/";
  c.Enabled = 1;
  auto conn = qs.CreateConnection(ctx, c);
  if (!conn) return std::unexpected(conn.error());
  q::CreateTransferPairParams p;
  p.ID = base::newUUID();
  p.Name = "bench";
  p.SrcConnectionID = p.DstConnectionID = conn->ID;
  p.SrcProtocol = p.DstProtocol = "local";
  p.SrcPath = src;
  p.DstPath = dst;
  p.Mode = "copy";
  p.Enabled = 1;
  auto pair = qs.CreateTransferPair(ctx, p);
  if (!pair) return std::unexpected(pair.error());
  return pair->ID;
}

int die(const base::Error& err) {
  std::fprintf(stderr, "transfer_bench: %s\n", err.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  varnel::base::runHelperIfAsked(argc, argv);
  if (argc != 5) {
    std::fprintf(stderr, "usage: transfer_bench DB SRC DST STREAMS\n");
    return 2;
  }
  log::setLevel(log::Level::Info);
  auto db = database::Open(argv[1]);
  if (!db) return die(db.error());
  if (auto st = database::Migrate(*db); !st) return die(st.error());
  q::Queries qs(*db);
  auto pairID = storedPair(qs, argv[2], argv[3]);
  if (!pairID) return die(pairID.error());

  config::TransferConfig cfg;
  cfg.MaxParallelStreams = std::atoi(argv[4]);
  // A local-to-local pair needs the local handler only.
  auto registry = std::make_shared<protocol::Registry>();
  registry->Register(protocol::NewLocal());
  auto engine = transfer::NewEngine(*db, qs, registry, std::make_shared<events::Bus>(), &cfg,
                                    *crypto::GenerateKey());
  engine->SetNotifier({});  // the copy is measured, not the result e-mail
  auto start = std::chrono::steady_clock::now();
  auto jobID = engine->RunJob(base::Context::background(), *pairID);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!jobID) return die(jobID.error());
  auto job = qs.GetJob(base::Context::background(), *jobID);
  if (!job) return die(job.error());
  std::printf("%.3f %s done=%lld skipped=%lld failed=%lld\n", took.count(), job->State.c_str(),
              static_cast<long long>(job->DoneFiles.Int64),
              static_cast<long long>(job->SkippedFiles.Int64),
              static_cast<long long>(job->FailedFiles.Int64));
  (void)(*db)->close();
  return job->State == q::kJobCompleted ? 0 : 1;
}
