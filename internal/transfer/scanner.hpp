#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/protocol/handler.hpp"
#include "internal/protocol/relpath.hpp"
#include "internal/transfer/filters.hpp"

// The source scan: list, filter, compare with the destination. Plain functions over two
// handlers; turning the result into job rows is the job lifecycle's work.
namespace varnel::transfer {

struct FileEntry {
  std::string ID;
  std::string RelPath;
  std::int64_t Size = 0;
  std::int64_t ResumeOffset = 0;
  // As listed; with Size, what a move checks before it deletes the source.
  base::SysTime ModTime{};
  std::chrono::nanoseconds ModTimeUnit{};
  // A resumed file: the local source file its copy began with and that file's change time then,
  // which the source must still have.
  std::optional<base::FileID> SourceFile{};
  std::optional<base::SysTime> SourceChangeTime{};
};

struct SkippedEntry {
  std::string RelPath;
  std::int64_t Size = 0;
  std::string Reason;
};

struct ScanResult {
  std::vector<FileEntry> Manifest;
  std::vector<SkippedEntry> Skipped;
  // Counts of the scan (also logged).
  std::size_t SourceFiles = 0;
  std::size_t DestFiles = 0;
  std::size_t Filtered = 0;
  std::optional<base::Error> DestListingError;
  // False when the destination listing skipped a folder it could not read.
  bool DestComplete = true;
  // False when the source listing skipped something it could not read.
  bool SourceComplete = true;
  // The pair's place markers the listings held (left out of everything else): the source's
  // and, where the destination was listed, the destination's.
  std::vector<std::string> SourceMarkers;
  std::vector<std::string> DestMarkers;
};

struct ExtraDestFiles {
  // Destination paths the source lacks, in the destination's listing order.
  std::vector<std::string> Paths;
  // False when the source listing was incomplete: then Paths is empty, since deleting on a
  // partial picture of the source would remove files the source still has.
  bool SourceComplete = true;
};

// The reason given to a listed path that could leave the endpoint's base.
inline constexpr std::string_view kUnsafePathReason = protocol::kUnsafePathReason;

// Takes skipped entries while the scan still runs, in batches, from one task at a time.
using SkippedSink = std::function<void(std::vector<SkippedEntry>&&)>;

// With a sink, the listings are compared while they are read (in parts, where a handler offers
// them), every skipped entry goes to the sink instead of the result, and the manifest is in the
// order of a depth-first walk with names sorted when the source came in parts. The place
// markers whose names begin with markerTag (the pair's own) are taken out of both listings.
base::Result<ScanResult> scanSource(const base::Context& ctx, protocol::Handler& src,
                                    protocol::Handler& dst, std::string_view mode,
                                    const std::optional<FilterConfig>& filters,
                                    const protocol::Endpoint& srcEp,
                                    const protocol::Endpoint& dstEp,
                                    const SkippedSink* sink = nullptr,
                                    std::string_view markerTag = {});

base::Result<ExtraDestFiles> scanExtraDestFiles(const base::Context& ctx, protocol::Handler& src,
                                                protocol::Handler& dst,
                                                const protocol::Endpoint& srcEp,
                                                const protocol::Endpoint& dstEp);

std::string formatScanBytes(std::int64_t n);

}  // namespace varnel::transfer
