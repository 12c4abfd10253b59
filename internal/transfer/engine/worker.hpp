#pragma once

// The worker pool of one job: a few workers take the manifest's files in turn and copy each (a
// move deletes its source once the copy is whole and the source unchanged), writing the file
// rows and the job's progress as they go. A copy counts only while its source is still the file
// it read.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/database/db.hpp"
#include "internal/database/queries/queries.hpp"
#include "internal/events/events.hpp"
#include "internal/protocol/handler.hpp"
#include "internal/transfer/limiter.hpp"
#include "internal/transfer/scanner.hpp"

namespace varnel::transfer {

// Both sides of a job, opened: the handler and the endpoint (credentials in the clear; never
// logged).
struct JobSides {
  std::shared_ptr<protocol::Handler> src;
  std::shared_ptr<protocol::Handler> dst;
  protocol::Endpoint srcEp;
  protocol::Endpoint dstEp;
};

// The done, failed and bytes counts of a worker pool.
struct PoolResult {
  std::int64_t done = 0;
  std::int64_t failed = 0;
  std::int64_t bytes = 0;
};

// What the pool uses of the engine that runs it.
struct PoolEnv {
  std::shared_ptr<database::Db> db;
  database::queries::Queries queries;
  BandwidthManager& bw;
  // Hears a stats event with every progress write.
  events::Bus& bus;
  // The configured number of workers; 2 when 0 or less.
  int streams = 0;
};

// One job's run of the pool.
struct PoolJob {
  const std::string& jobID;
  const JobSides& sides;
  const std::vector<FileEntry>& manifest;
  std::string_view mode;
  // The scan's skipped count, which every progress write carries.
  std::int64_t skipped = 0;
  // The bytes copied so far, files in progress included; a failed file gives its bytes back.
  std::atomic<std::int64_t>& live;
};

// Copies the manifest with min(streams, files) workers. Once ctx ends no file is begun: what
// remains stays PENDING.
PoolResult runWorkerPool(const base::Context& ctx, const PoolEnv& env, const PoolJob& job);

// The messages of a file whose source changed while it was copied, in a copy and in a move.
inline constexpr std::string_view kSourceChanged = "source changed during the copy";
inline constexpr std::string_view kSourceChangedKept = "source changed during the copy; kept";

// The directory part of a "/"-separated relative path, cleaned ("." when there is none).
std::string destFolder(std::string_view relPath);

}  // namespace varnel::transfer
