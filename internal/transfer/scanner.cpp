#include "internal/transfer/scanner.hpp"

#include <algorithm>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "internal/base/strings.hpp"
#include "internal/log/log.hpp"
#include "internal/protocol/relpath.hpp"
#include "internal/transfer/place_markers.hpp"

namespace varnel::transfer {

namespace {

// Listing paths are "/"-separated; only where the system separator is "\" does a backslash
// mean a separator (here it is an ordinary file-name byte).
std::string normalize(std::string path) {
#ifdef _WIN32
  std::replace(path.begin(), path.end(), '\\', '/');
#endif
  return path;
}

// Destination names as the destination tells them apart: byte for byte, or with case folded
// where the server folds it (SMB). There paths that differ only in case are one file, and the
// first of them in name order (the byte order of the path) is the one that claims it.
class DestNames {
 public:
  explicit DestNames(bool foldCase) : fold_(foldCase) {}
  bool folds() const { return fold_; }
  std::string key(std::string rel) const { return fold_ ? base::foldCase(rel) : rel; }
  template <class Table>
  auto find(Table& table, const std::string& rel) const {
    return fold_ ? table.find(base::foldCase(rel)) : table.find(rel);
  }
  void offer(const std::string& rel) {
    auto [it, fresh] = first_.try_emplace(key(rel), rel);
    if (!fresh && rel < it->second) it->second = rel;
  }
  // The path that claimed rel's name when it is another one.
  const std::string* claimedByOther(const std::string& rel) const {
    if (!fold_) return nullptr;
    auto it = find(first_, rel);
    return it != first_.end() && it->second != rel ? &it->second : nullptr;
  }

 private:
  bool fold_;
  std::unordered_map<std::string, std::string> first_;
};

bool isOverwrite(std::string_view mode) {
  return mode == "copy_overwrite" || mode == "move_overwrite";
}

bool isMove(std::string_view mode) {
  return mode == "move" || mode == "move_overwrite";
}

// A listing run on a task of its own, so the destination's is read while the source's is: each
// waits on its own disk or peer. Dropped untaken, it is cancelled and waited for.
class ListingTask {
 public:
  ListingTask(const base::Context& ctx, protocol::Handler& handler, const protocol::Endpoint& ep)
      : scope_(base::withCancel(ctx)),
        task_([this, &handler, &ep] { result_ = handler.ListFiles(scope_.first, ep); }) {}
  ListingTask(const ListingTask&) = delete;
  ListingTask& operator=(const ListingTask&) = delete;
  ~ListingTask() {
    scope_.second();
    if (task_.joinable()) task_.join();
  }

  base::Result<protocol::Listing> take() {
    task_.join();
    return std::move(*result_);
  }

 private:
  std::pair<base::Context, base::CancelFunc> scope_;
  std::optional<base::Result<protocol::Listing>> result_;
  std::thread task_;
};

}  // namespace

base::Result<ScanResult> scanSource(const base::Context& ctx, protocol::Handler& src,
                                    protocol::Handler& dst, std::string_view mode,
                                    const std::optional<FilterConfig>& filters,
                                    const protocol::Endpoint& srcEp,
                                    const protocol::Endpoint& dstEp) {
  bool overwrite = isOverwrite(mode);
  // A move onto names that fold case must see the destination's names even when it overwrites:
  // a file another source name put there is never written over (its source is gone).
  const bool keepOtherCase = isMove(mode) && dst.NamesFoldCase();
  std::optional<ListingTask> destTask;
  if (!overwrite || keepOtherCase) destTask.emplace(ctx, dst, dstEp);
  auto source = src.ListFiles(ctx, srcEp);
  if (!source) return std::unexpected(source.error());
  ScanResult out;
  out.SourceMarkers = takePlaceMarkers(*source);
  out.SourceFiles = source->files.size();
  out.SourceComplete = source->complete;
  log::info()
      .uinteger("source_files", out.SourceFiles)
      .str("mode", mode)
      .msg("scanner: source listing complete");

  DestNames names(dst.NamesFoldCase());
  if (names.folds())
    for (const auto& f : source->files) {
      std::string rel = normalize(f.Path);
      if (!f.IsDir && !protocol::isUnsafeRelPath(rel) &&
          shouldInclude(rel, f.ModTime, filters).Include)
        names.offer(rel);
    }

  std::unordered_map<std::string, std::int64_t> dest;
  // The destination's own names by their folded form, for a move onto names that fold case.
  std::unordered_map<std::string, std::string> destNames;
  if (destTask) {
    auto listed = destTask->take();
    if (!listed) {
      out.DestListingError = listed.error();  // copy everything that passes the filters
      log::warn().err(listed.error()).msg("scanner: dest listing failed, will transfer all files");
    } else {
      out.DestMarkers = takePlaceMarkers(*listed);
      dest.reserve(listed->files.size());
      for (auto& f : listed->files) {
        std::string rel = normalize(std::move(f.Path));
        if (keepOtherCase) destNames.insert_or_assign(names.key(rel), rel);
        dest.insert_or_assign(names.key(std::move(rel)), f.Size);
      }
      out.DestFiles = dest.size();
      log::debug().uinteger("dest_files", out.DestFiles).msg("scanner: dest listing complete");
    }
  }

  // A re-run skips most files as unchanged: room for a row per destination file at most.
  out.Skipped.reserve(source->skipped.size() + std::min(source->files.size(), dest.size()));
  for (auto& s : source->skipped)
    out.Skipped.push_back({normalize(std::move(s.Path)), s.Size, std::move(s.Reason)});
  std::size_t caseDuplicates = 0;
  for (auto& f : source->files) {
    if (f.IsDir) continue;
    std::string rel = normalize(std::move(f.Path));
    if (protocol::isUnsafeRelPath(rel)) {
      out.Skipped.push_back({std::move(rel), f.Size, std::string(kUnsafePathReason)});
      continue;
    }
    auto verdict = shouldInclude(rel, f.ModTime, filters);
    if (!verdict.Include) {
      ++out.Filtered;
      out.Skipped.push_back({std::move(rel), f.Size, std::move(verdict.Reason)});
      continue;
    }
    if (const std::string* first = names.claimedByOther(rel)) {
      ++caseDuplicates;
      out.Skipped.push_back(
          {std::move(rel), f.Size, fmt::format("name differs only in case from {}", *first)});
      continue;
    }
    if (auto it = names.find(destNames, rel); it != destNames.end() && it->second != rel) {
      ++caseDuplicates;
      out.Skipped.push_back(
          {std::move(rel), f.Size, fmt::format("name differs only in case from {}", it->second)});
      continue;
    }
    if (auto it = names.find(dest, rel); !overwrite && it != dest.end() && it->second == f.Size) {
      out.Skipped.push_back(
          {std::move(rel), f.Size,
           fmt::format("Unchanged \u2014 same size ({}) at destination", formatScanBytes(f.Size))});
      continue;
    }
    out.Manifest.push_back(FileEntry{"", std::move(rel), f.Size, 0, f.ModTime, f.ModTimeUnit});
  }
  if (out.Filtered > 0)
    log::info().uinteger("filtered", out.Filtered).msg("scanner: files excluded by filters");
  if (caseDuplicates > 0)
    log::info()
        .uinteger("case_duplicates", caseDuplicates)
        .msg("scanner: names that differ only in case skipped");
  log::info()
      .uinteger("to_transfer", out.Manifest.size())
      .uinteger("skipped", out.Skipped.size())
      .msg("scanner: diff complete");
  return out;
}

base::Result<ExtraDestFiles> scanExtraDestFiles(const base::Context& ctx, protocol::Handler& src,
                                                protocol::Handler& dst,
                                                const protocol::Endpoint& srcEp,
                                                const protocol::Endpoint& dstEp) {
  ListingTask destTask(ctx, dst, dstEp);
  auto source = src.ListFiles(ctx, srcEp);
  if (!source) return std::unexpected(source.error());
  // Where names fold case, the destination file of a source file may be listed in another case.
  DestNames names(dst.NamesFoldCase());
  std::unordered_set<std::string> present;
  present.reserve(source->files.size() + source->skipped.size());
  for (auto& f : source->files)
    present.insert(names.key(normalize(std::move(f.Path))));
  // What the source lists but does not copy still exists there.
  for (auto& s : source->skipped)
    present.insert(names.key(normalize(std::move(s.Path))));
  auto dest = destTask.take();
  if (!dest) return std::unexpected(dest.error());
  takePlaceMarkers(*dest);  // another run's, or one a stopped run left: never an extra file

  ExtraDestFiles out;
  out.SourceComplete = source->complete;
  if (!out.SourceComplete) return out;
  for (auto& f : dest->files) {
    std::string rel = normalize(std::move(f.Path));
    // A path that could leave the destination's base is never deleted.
    if (!f.IsDir && !protocol::isUnsafeRelPath(rel) && names.find(present, rel) == present.end())
      out.Paths.push_back(std::move(rel));
  }
  return out;
}

std::string formatScanBytes(std::int64_t n) {
  constexpr double kKB = 1024.0, kMB = kKB * 1024, kGB = kMB * 1024;
  auto d = static_cast<double>(n);
  if (n < 1024) return fmt::format("{} B", n);
  if (n < (1 << 20)) return fmt::format("{:.1f} KB", d / kKB);
  if (n < (1 << 30)) return fmt::format("{:.1f} MB", d / kMB);
  return fmt::format("{:.1f} GB", d / kGB);
}

}  // namespace varnel::transfer
