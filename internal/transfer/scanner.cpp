#include "internal/transfer/scanner.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>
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

// A tree listing, in parts where the handler offers them and a sink takes them.
base::Result<protocol::Listing> listTree(const base::Context& ctx, protocol::Handler& handler,
                                         const protocol::Endpoint& ep,
                                         const protocol::ListingSink* sink) {
  auto* parts = sink != nullptr ? dynamic_cast<protocol::PartLister*>(&handler) : nullptr;
  return parts != nullptr ? parts->ListFilesInParts(ctx, ep, *sink) : handler.ListFiles(ctx, ep);
}

// A listing run on a task of its own, so the destination's is read while the source's is: each
// waits on its own disk or peer. Dropped untaken, it is cancelled and waited for.
class ListingTask {
 public:
  ListingTask(const base::Context& ctx, protocol::Handler& handler, const protocol::Endpoint& ep,
              const protocol::ListingSink* sink = nullptr)
      : scope_(base::withCancel(ctx)), task_([this, &handler, &ep, sink] {
          result_ = listTree(scope_.first, handler, ep, sink);
        }) {}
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

// Paths in the order of a depth-first walk with names sorted: compared by component, as if
// "/" came before every other byte.
bool walkOrder(const std::string& a, const std::string& b) {
  const auto key = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&](char x, char y) { return key(x) < key(y); });
}

// The comparison of the source with the destination, fed with the two listings as they come:
// whole, or in parts while they are still being read. A source file is decided as soon as what
// is known of the destination settles it (its path listed there, or the destination's listing
// complete); names that fold case wait for the whole source, since the first of them in name
// order claims the name. Skipped entries go to the sink as they are decided when there is one.
class Diff {
 public:
  Diff(std::string_view mode, const std::optional<FilterConfig>& filters, bool foldCase,
       bool destListed, const SkippedSink* sink, std::string_view markerTag)
      : mode_(mode),
        markerTag_(markerTag),
        overwrite_(isOverwrite(mode)),
        keepOtherCase_(isMove(mode) && foldCase),
        filters_(filters),
        names_(foldCase),
        destDone_(!destListed),
        sink_(sink) {}

  void addSource(protocol::Listing&& part, bool inParts) {
    std::lock_guard lock(mu_);
    sourceInParts_ = sourceInParts_ || inParts;
    auto markers = takePlaceMarkers(part, markerTag_);
    std::move(markers.begin(), markers.end(), std::back_inserter(out_.SourceMarkers));
    out_.SourceFiles += part.files.size();
    for (auto& s : part.skipped)
      skip(kListed, normalize(std::move(s.Path)), s.Size, std::move(s.Reason));
    for (auto& f : part.files)
      if (!f.IsDir) offer(std::move(f));
    handOver();
  }
  void sourceDone(bool complete) {
    std::lock_guard lock(mu_);
    out_.SourceComplete = complete;
    sourceDone_ = true;
    log::info()
        .uinteger("source_files", out_.SourceFiles)
        .str("mode", mode_)
        .msg("scanner: source listing complete");
    settle();
  }
  void addDest(protocol::Listing&& part) {
    std::lock_guard lock(mu_);
    auto markers = takePlaceMarkers(part, markerTag_);
    std::move(markers.begin(), markers.end(), std::back_inserter(out_.DestMarkers));
    if (!part.complete) out_.DestComplete = false;
    if (dest_.empty()) dest_.reserve(part.files.size());  // a whole listing comes at once
    for (auto& f : part.files) {
      std::string rel = normalize(std::move(f.Path));
      if (keepOtherCase_) destNames_.insert_or_assign(names_.key(rel), rel);
      dest_.insert_or_assign(names_.key(rel), f.Size);
      if (names_.folds()) continue;
      auto [first, last] = waiting_.equal_range(rel);
      for (auto it = first; it != last; ++it)
        decide(std::move(it->second));
      waiting_.erase(first, last);
    }
    handOver();
  }
  void destDone(std::optional<base::Error> failed) {
    std::lock_guard lock(mu_);
    if (failed) {
      out_.DestListingError = std::move(failed);  // copy everything that passes the filters
      log::warn()
          .err(*out_.DestListingError)
          .msg("scanner: dest listing failed, will transfer all files");
    } else {
      out_.DestFiles = dest_.size();
      log::debug().uinteger("dest_files", out_.DestFiles).msg("scanner: dest listing complete");
    }
    destDone_ = true;
    settle();
  }

  ScanResult finish() {
    std::lock_guard lock(mu_);
    handOver();
    // Decisions came in the order the listings allowed; the result keeps the source's order.
    std::stable_sort(decided_.begin(), decided_.end(), [&](const Decided& a, const Decided& b) {
      if (a.group != b.group) return a.group < b.group;
      return sourceInParts_ ? walkOrder(a.rel(), b.rel()) : a.seq < b.seq;
    });
    for (auto& d : decided_) {
      if (d.skipped)
        out_.Skipped.push_back(std::move(*d.skipped));
      else
        out_.Manifest.push_back(std::move(*d.entry));
    }
    if (out_.Filtered > 0)
      log::info().uinteger("filtered", out_.Filtered).msg("scanner: files excluded by filters");
    if (caseDuplicates_ > 0)
      log::info()
          .uinteger("case_duplicates", caseDuplicates_)
          .msg("scanner: names that differ only in case skipped");
    log::info()
        .uinteger("to_transfer", out_.Manifest.size())
        .uinteger("skipped", out_.Skipped.size() + handedOver_)
        .msg("scanner: diff complete");
    return std::move(out_);
  }

 private:
  // The listing's own skipped entries come first, then the files in the source's order.
  static constexpr int kListed = 0, kFile = 1;
  struct Decided {
    int group = kFile;
    std::size_t seq = 0;
    std::optional<SkippedEntry> skipped;
    std::optional<FileEntry> entry;
    const std::string& rel() const { return skipped ? skipped->RelPath : entry->RelPath; }
  };
  struct Waiting {
    std::size_t seq = 0;
    std::string rel;
    protocol::FileInfo file;
  };

  // A source file: what needs no destination is decided now, the rest once the destination
  // settles it.
  void offer(protocol::FileInfo&& f) {
    const std::size_t seq = seq_++;
    std::string rel = normalize(std::move(f.Path));
    if (protocol::isUnsafeRelPath(rel)) {
      skip(kFile, std::move(rel), f.Size, std::string(kUnsafePathReason), seq);
      return;
    }
    auto verdict = shouldInclude(rel, f.ModTime, filters_);
    if (!verdict.Include) {
      ++out_.Filtered;
      skip(kFile, std::move(rel), f.Size, std::move(verdict.Reason), seq);
      return;
    }
    if (names_.folds()) names_.offer(rel);
    Waiting w{seq, rel, std::move(f)};
    if (!names_.folds() && (destDone_ || dest_.contains(rel))) return decide(std::move(w));
    waiting_.emplace(std::move(rel), std::move(w));
  }

  // Once both listings are in (or the destination's is, where names do not fold), every file
  // still waiting is decided.
  void settle() {
    if (!destDone_ || (names_.folds() && !sourceDone_)) return;
    std::vector<Waiting> rest;
    rest.reserve(waiting_.size());
    for (auto& [key, w] : waiting_)
      rest.push_back(std::move(w));
    waiting_.clear();
    std::sort(rest.begin(), rest.end(),
              [](const Waiting& a, const Waiting& b) { return a.seq < b.seq; });
    for (auto& w : rest)
      decide(std::move(w));
    handOver();
  }

  void decide(Waiting&& w) {
    const auto& f = w.file;
    if (const std::string* first = names_.claimedByOther(w.rel)) {
      ++caseDuplicates_;
      std::string reason = fmt::format("name differs only in case from {}", *first);
      return skip(kFile, std::move(w.rel), f.Size, std::move(reason), w.seq);
    }
    if (auto it = names_.find(destNames_, w.rel); it != destNames_.end() && it->second != w.rel) {
      ++caseDuplicates_;
      std::string reason = fmt::format("name differs only in case from {}", it->second);
      return skip(kFile, std::move(w.rel), f.Size, std::move(reason), w.seq);
    }
    if (auto it = names_.find(dest_, w.rel);
        !overwrite_ && it != dest_.end() && it->second == f.Size) {
      std::string reason =
          fmt::format("Unchanged \u2014 same size ({}) at destination", formatScanBytes(f.Size));
      return skip(kFile, std::move(w.rel), f.Size, std::move(reason), w.seq);
    }
    Decided d{kFile, w.seq, std::nullopt,
              FileEntry{"", std::move(w.rel), f.Size, 0, f.ModTime, f.ModTimeUnit}};
    decided_.push_back(std::move(d));
  }

  void skip(int group, std::string rel, std::int64_t size, std::string reason,
            std::size_t seq = 0) {
    SkippedEntry entry{std::move(rel), size, std::move(reason)};
    if (sink_ != nullptr) {
      ready_.push_back(std::move(entry));
      return;
    }
    decided_.push_back(Decided{group, seq, std::move(entry), std::nullopt});
  }

  // The skipped entries decided so far go to the sink, in batches.
  void handOver() {
    if (sink_ == nullptr || ready_.empty()) return;
    handedOver_ += ready_.size();
    (*sink_)(std::move(ready_));
    ready_.clear();
  }

  const std::string_view mode_;
  const std::string_view markerTag_;
  const bool overwrite_;
  const bool keepOtherCase_;
  const std::optional<FilterConfig>& filters_;
  std::mutex mu_;
  DestNames names_;
  bool destDone_;
  bool sourceDone_ = false;
  bool sourceInParts_ = false;
  const SkippedSink* sink_;
  ScanResult out_;
  std::size_t seq_ = 0;
  std::size_t caseDuplicates_ = 0;
  std::size_t handedOver_ = 0;
  std::unordered_map<std::string, std::int64_t> dest_;
  // The destination's own names by their folded form, for a move onto names that fold case.
  std::unordered_map<std::string, std::string> destNames_;
  // Source files the destination has not settled yet, by their path.
  std::unordered_multimap<std::string, Waiting> waiting_;
  std::vector<Decided> decided_;
  std::vector<SkippedEntry> ready_;
};

}  // namespace

base::Result<ScanResult> scanSource(const base::Context& ctx, protocol::Handler& src,
                                    protocol::Handler& dst, std::string_view mode,
                                    const std::optional<FilterConfig>& filters,
                                    const protocol::Endpoint& srcEp,
                                    const protocol::Endpoint& dstEp, const SkippedSink* sink,
                                    std::string_view markerTag) {
  // A move onto names that fold case must see the destination's names even when it overwrites:
  // a file another source name put there is never written over (its source is gone).
  const bool listDest = !isOverwrite(mode) || (isMove(mode) && dst.NamesFoldCase());
  Diff diff(mode, filters, dst.NamesFoldCase(), listDest, sink, markerTag);
  // With a sink, both listings feed the comparison while they are read.
  const protocol::ListingSink destParts = [&](protocol::Listing&& part) {
    diff.addDest(std::move(part));
  };
  const protocol::ListingSink sourceParts = [&](protocol::Listing&& part) {
    diff.addSource(std::move(part), true);
  };
  std::optional<ListingTask> destTask;
  if (listDest) destTask.emplace(ctx, dst, dstEp, sink != nullptr ? &destParts : nullptr);
  auto source = listTree(ctx, src, srcEp, sink != nullptr ? &sourceParts : nullptr);
  if (!source) return std::unexpected(source.error());
  if (destTask) {
    auto listed = destTask->take();
    if (!listed) {
      diff.destDone(listed.error());
    } else {
      diff.addDest(std::move(*listed));
      diff.destDone(std::nullopt);
    }
  }
  const bool complete = source->complete;
  diff.addSource(std::move(*source), false);
  diff.sourceDone(complete);
  return diff.finish();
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
