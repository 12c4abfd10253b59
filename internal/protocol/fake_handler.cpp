/*
 * Answers handler operations from a mutex-guarded map of files, logging each one and failing those
 * a test has scripted. An operation takes mu_ and goes through enter(), which records the call,
 * refuses escaping paths and looks up injected errors, before the store is touched. Opening a file
 * gives the reader its own copy of the bytes plus any latch or fault set by then, so no lock is
 * held while a stream is consumed. Optional capabilities are mixed in as extra base classes that
 * cast back to FakeHandler, and the factory picks the matching combination.
 */
#include "internal/protocol/fake_handler.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/protocol/relpath.hpp"

namespace varnel::protocol::testing {

namespace {

// Times are kept as they were given, to the nanosecond.
constexpr std::chrono::nanoseconds kTimeUnit{1};

// The root may be given as "." or as the empty string; the lookups below know only the empty form.
std::string normalize(const std::string& path) {
  return path == "." ? std::string() : path;
}

// Finds the entry directly below dir that leads to path. For dir "a", path "a/b/c" gives "b",
// while "ab/c" is refused because no slash follows the prefix. An empty dir is the root and takes
// every path.
bool inDir(const std::string& dir, const std::string& path, std::string* child) {
  if (!dir.empty() &&
      !(path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/'))
    return false;
  std::string rest = dir.empty() ? path : path.substr(dir.size() + 1);
  *child = rest.substr(0, rest.find('/'));
  // A path such as "a/" leaves no name below "a", so it yields no entry.
  return !child->empty();
}

// Works on the content as it was at open, so later writes to the store do not alter a stream
// already handed out. The fault position counts from the start of this copy, not of the stored
// file.
class FakeReader : public base::ReadCloser {
 public:
  FakeReader(base::Context ctx, std::string data, std::shared_ptr<Latch> latch,
             std::optional<std::pair<std::size_t, base::Error>> fault)
      : ctx_(std::move(ctx)),
        data_(std::move(data)),
        latch_(std::move(latch)),
        fault_(std::move(fault)) {}

  base::Result<std::size_t> read(std::span<std::byte> buf) override {
    if (latch_ && !latch_->wait(ctx_)) return std::unexpected(ctx_.err().error());
    // The latch gates only the first successful read. After it the context is not looked at again,
    // so cancelling no longer ends the stream.
    latch_.reset();
    std::size_t end = data_.size();
    if (fault_) {
      // With data "abc" and a fault at 2, the first large read gives "ab" and the next fails. A
      // fault at exactly the data's size replaces the end of the stream; one beyond it never
      // fires.
      if (pos_ >= fault_->first) return base::fail(fault_->second);
      end = std::min(end, fault_->first);
    }
    std::size_t n = std::min(buf.size(), end - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Status close() override { return {}; }

 private:
  base::Context ctx_;
  std::string data_;
  std::size_t pos_ = 0;
  std::shared_ptr<Latch> latch_;
  std::optional<std::pair<std::size_t, base::Error>> fault_;
};

// The cast goes sideways, from this base to its sibling FakeHandler inside FakeWith. On an object
// without a FakeHandler part it would throw std::bad_cast.
class ReadAtCap : public ResumableReader {
 public:
  base::Result<ReaderPtr> ReadFileAt(const base::Context& ctx, const Endpoint&,
                                     const std::string& path, std::int64_t offset) override {
    return dynamic_cast<FakeHandler&>(*this).readFileAt(ctx, path, offset);
  }
};

class WriteAtCap : public ResumableWriter {
 public:
  base::Status WriteFileAt(const base::Context& ctx, const Endpoint&, const std::string& path,
                           base::Reader& src, std::int64_t offset, std::int64_t) override {
    return dynamic_cast<FakeHandler&>(*this).writeFileAt(ctx, path, src, offset);
  }
};

// Both interfaces sit in one type, so a single flag turns size and stat on or off together.
class SizerCap : public FileSizer, public FileStater {
 public:
  base::Result<std::int64_t> FileSize(const base::Context&, const Endpoint&,
                                      const std::string& path) override {
    return dynamic_cast<FakeHandler&>(*this).fileSize(path);
  }
  base::Result<std::optional<FileState>> StatFile(const base::Context&, const Endpoint&,
                                                  const std::string& path) override {
    return dynamic_cast<FakeHandler&>(*this).statFile(path);
  }
};

// Inheriting just the requested types is what makes dynamic_cast succeed for them and fail for the
// others, so each combination needs its own instantiation.
template <class... Caps>
class FakeWith final : public FakeHandler, public Caps... {
 public:
  using FakeHandler::FakeHandler;
};

template <class... Caps>
std::shared_ptr<FakeHandler> make(std::string name) {
  return std::make_shared<FakeWith<Caps...>>(std::move(name));
}

}  // namespace

// The flag is set under the mutex so that a waiter cannot miss it between testing it and going to
// sleep. It is not cleared again: later waits return at once and a second release changes nothing.
void Latch::release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

bool Latch::wait(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  // Wakes on release or on a stop request and returns the flag's value, so an open latch gives
  // true even when the context has ended as well.
  return cv_.wait(lock, ctx.stopToken(), [&] { return released_; });
}

// Replaces a file of the same path. Parent directories need no entry, since ReadDir derives them
// from the file paths, and the call is not logged.
void FakeHandler::putFile(const std::string& path, std::string content, base::SysTime mtime) {
  std::lock_guard lock(mu_);
  files_[path] = StoredFile{std::move(content), mtime};
}

std::optional<std::string> FakeHandler::file(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second.content;
}

std::vector<std::string> FakeHandler::paths() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [path, f] : files_)
    out.push_back(path);
  return out;
}

void FakeHandler::setListing(base::Result<Listing> listing) {
  std::lock_guard lock(mu_);
  listing_ = std::move(listing);
}

// Rules are kept in the order added and the first match wins, so a later rule for the same call
// takes effect once the earlier one is used up.
void FakeHandler::failOn(Op op, const std::string& path, base::Error err, int times) {
  std::lock_guard lock(mu_);
  injected_.push_back(Injected{op, path, std::move(err), times});
}

// A second call puts a new latch in place for readers opened afterwards; those already open keep
// sharing the old one.
std::shared_ptr<Latch> FakeHandler::blockReads(const std::string& path) {
  std::lock_guard lock(mu_);
  auto latch = std::make_shared<Latch>();
  latches_[path] = latch;
  return latch;
}

// The count runs from the start of the stored file, also for streams opened at an offset. A new
// fault for the path replaces the former.
void FakeHandler::failReadAfter(const std::string& path, std::size_t bytes, base::Error err) {
  std::lock_guard lock(mu_);
  readFaults_.insert_or_assign(path, ReadFault{bytes, std::move(err)});
}

std::vector<FakeHandler::Call> FakeHandler::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

int FakeHandler::count(Op op) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(
      std::count_if(calls_.begin(), calls_.end(), [op](const Call& c) { return c.op == op; }));
}

base::Status FakeHandler::enter(Op op, const std::string& path, std::int64_t offset) {
  // Logged before anything can fail, so count() includes refused and failed calls.
  calls_.push_back(Call{op, path, offset});
  bool pathless = op == Op::Close || op == Op::TestConnection || op == Op::ListFiles;
  // The empty path and "." stand for the root and skip the check. A refused path returns here and
  // uses up no scripted failure.
  if (!pathless && !path.empty() && path != "." && isUnsafeRelPath(path))
    return base::fail("invalid path: path escapes base directory");
  for (auto& inj : injected_) {
    if (inj.op != op || inj.times == 0 || (!inj.path.empty() && inj.path != path)) continue;
    // A rule with times 1 drops to 0 and is skipped from then on; a negative count is left alone
    // and so never runs out.
    if (inj.times > 0) --inj.times;
    return base::fail(inj.err);
  }
  return {};
}

base::Status FakeHandler::Close() {
  std::lock_guard lock(mu_);
  return enter(Op::Close, "");
}

base::Status FakeHandler::TestConnection(const base::Context&, const Endpoint& ep) {
  std::lock_guard lock(mu_);
  return enter(Op::TestConnection, ep.Path);
}

base::Result<Listing> FakeHandler::ListFiles(const base::Context&, const Endpoint& ep) {
  std::lock_guard lock(mu_);
  VN_TRY(enter(Op::ListFiles, ep.Path));
  // Injected errors come first, then this scripted answer, which is copied out and so serves
  // repeated calls.
  if (listing_) return *listing_;
  Listing out;
  for (const auto& [path, f] : files_)
    out.files.push_back(
        FileInfo{path, static_cast<std::int64_t>(f.content.size()), f.mtime, false, kTimeUnit});
  return out;
}

base::Result<std::vector<FileInfo>> FakeHandler::ReadDir(const base::Context&, const Endpoint&,
                                                         const std::string& dir) {
  std::lock_guard lock(mu_);
  VN_TRY(enter(Op::ReadDir, dir));
  std::string d = normalize(dir);
  // Keyed by name, so a directory holding several files appears once and the result comes out
  // sorted.
  std::map<std::string, FileInfo> entries;
  std::string child;
  for (const auto& [path, f] : files_) {
    if (!inDir(d, path, &child)) continue;
    // The child is a directory when the path goes on past it: in "a", the path "a/b/c" gives
    // "a/b", which differs, while "a/b" itself is a file.
    bool isDir = (d.empty() ? child : d + "/" + child) != path;
    // Entries carry the bare name, unlike the full paths of ListFiles. A directory seen through
    // several files ends up with the time of the last one in path order.
    entries[child] = FileInfo{child, isDir ? 0 : static_cast<std::int64_t>(f.content.size()),
                              f.mtime, isDir, kTimeUnit};
  }
  for (const auto& path : dirs_)
    if (inDir(d, path, &child) && !entries.contains(child))
      entries[child] = FileInfo{child, 0, {}, true};
  // An empty result is valid for the root or a directory made by MkdirAll. A directory known only
  // through its files is gone once the last of them is deleted.
  if (entries.empty() && !d.empty() && !dirs_.contains(d))
    return base::fail(base::errnoError(ENOENT, "open " + dir));
  std::vector<FileInfo> out;
  for (auto& [name, info] : entries)
    out.push_back(std::move(info));
  return out;
}

base::Status FakeHandler::MkdirAll(const base::Context&, const Endpoint&, const std::string& path) {
  std::lock_guard lock(mu_);
  VN_TRY(enter(Op::MkdirAll, path));
  std::string p = normalize(path);
  if (p.empty()) return {};
  // For "a/b/c" this records "a", "a/b" and, when no slash is left, the whole path, because substr
  // up to npos takes everything.
  for (std::size_t slash = p.find('/');; slash = p.find('/', slash + 1)) {
    dirs_.insert(p.substr(0, slash));
    if (slash == std::string::npos) return {};
  }
}

base::Status FakeHandler::DeleteFile(const base::Context&, const Endpoint&,
                                     const std::string& path) {
  std::lock_guard lock(mu_);
  VN_TRY(enter(Op::DeleteFile, path));
  if (files_.erase(path) == 0 && dirs_.erase(path) == 0)
    return base::fail(base::errnoError(ENOENT, "remove " + path));
  return {};
}

base::Result<ReaderPtr> FakeHandler::ReadFile(const base::Context& ctx, const Endpoint&,
                                              const std::string& path) {
  return openReader(ctx, Op::ReadFile, path, 0);
}

base::Result<ReaderPtr> FakeHandler::readFileAt(const base::Context& ctx, const std::string& path,
                                                std::int64_t offset) {
  return openReader(ctx, Op::ReadFileAt, path, offset);
}

// A file that does not exist fails here, but latches and read faults show only when the reader is
// used, so opening does not block.
base::Result<ReaderPtr> FakeHandler::openReader(const base::Context& ctx, Op op,
                                                const std::string& path, std::int64_t offset) {
  std::lock_guard lock(mu_);
  VN_TRY(enter(op, path, offset));
  auto it = files_.find(path);
  if (it == files_.end()) return base::fail(base::errnoError(ENOENT, "open " + path));
  const std::string& content = it->second.content;
  // A negative offset reads from the start; one past the end gives an empty stream.
  auto start = static_cast<std::size_t>(
      std::clamp<std::int64_t>(offset, 0, static_cast<std::int64_t>(content.size())));
  std::shared_ptr<Latch> latch;
  if (auto l = latches_.find(path); l != latches_.end()) latch = l->second;
  std::optional<std::pair<std::size_t, base::Error>> fault;
  // Converts the fault to the stream's own count: a fault at 5 with start 3 fires after 2 bytes,
  // and one at 2 fires on the first read.
  if (auto f = readFaults_.find(path); f != readFaults_.end())
    fault.emplace(f->second.after > start ? f->second.after - start : 0, f->second.err);
  return std::make_unique<FakeReader>(ctx, content.substr(start), std::move(latch),
                                      std::move(fault));
}

base::Status FakeHandler::WriteFile(const base::Context& ctx, const Endpoint&,
                                    const std::string& path, base::Reader& src, std::int64_t) {
  return write(ctx, Op::WriteFile, path, src, std::nullopt);
}

base::Status FakeHandler::writeFileAt(const base::Context& ctx, const std::string& path,
                                      base::Reader& src, std::int64_t offset) {
  return write(ctx, Op::WriteFileAt, path, src, offset);
}

base::Status FakeHandler::write(const base::Context& ctx, Op op, const std::string& path,
                                base::Reader& src, std::optional<std::int64_t> offset) {
  {
    std::lock_guard lock(mu_);
    VN_TRY(enter(op, path, offset.value_or(0)));
  }
  // Read outside the lock: the source may block (a limiter, a blocked fake read).
  std::string data;
  std::vector<std::byte> buf(64 * 1024);
  // Errors leave the loop instead of returning, so the bytes received so far are still stored and
  // the caller gets the error beside a partial file.
  base::Status result;
  for (;;) {
    if (result = ctx.err(); !result) break;
    auto n = src.read(buf);
    if (!n) {
      result = std::unexpected(n.error());
      break;
    }
    if (*n == 0) break;
    data.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  std::lock_guard lock(mu_);
  auto& stored = files_[path];
  stored.mtime = std::chrono::system_clock::now();
  // Without an offset the new data replaces the whole content; with one, bytes outside the written
  // range stay.
  if (!offset) {
    stored.content = std::move(data);
    return result;
  }
  auto at = static_cast<std::size_t>(std::max<std::int64_t>(*offset, 0));
  // Fills a gap with zero bytes: "xy" at 5 in "abc" gives 7 bytes, with zeros at 3 and 4. Writing
  // "XY" at 2 in "abcdef" gives "abXYef".
  if (stored.content.size() < at + data.size()) stored.content.resize(at + data.size(), '\0');
  stored.content.replace(at, data.size(), data);
  return result;
}

base::Result<std::int64_t> FakeHandler::fileSize(const std::string& path) {
  std::lock_guard lock(mu_);
  VN_TRY(enter(Op::FileSize, path));
  auto it = files_.find(path);
  // A missing file counts as size 0, not as an error; statFile tells the two apart by answering
  // nullopt.
  return it == files_.end() ? 0 : static_cast<std::int64_t>(it->second.content.size());
}

base::Result<std::optional<FileState>> FakeHandler::statFile(const std::string& path) {
  std::lock_guard lock(mu_);
  VN_TRY(enter(Op::StatFile, path));
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return FileState{.Size = static_cast<std::int64_t>(it->second.content.size()),
                   .ModTime = it->second.mtime,
                   .ModTimeUnit = kTimeUnit};
}

std::shared_ptr<FakeHandler> NewFakeHandler(std::string name, Capabilities caps) {
  // Binds by position, so these names depend on the order of the fields in Capabilities.
  auto [r, w, s] = caps;
  // Larger combinations are tested first; a lone test for r placed earlier would drop the other
  // requested types.
  if (r && w && s) return make<ReadAtCap, WriteAtCap, SizerCap>(std::move(name));
  if (r && w) return make<ReadAtCap, WriteAtCap>(std::move(name));
  if (r && s) return make<ReadAtCap, SizerCap>(std::move(name));
  if (w && s) return make<WriteAtCap, SizerCap>(std::move(name));
  if (r) return make<ReadAtCap>(std::move(name));
  if (w) return make<WriteAtCap>(std::move(name));
  if (s) return make<SizerCap>(std::move(name));
  return make<>(std::move(name));
}

}  // namespace varnel::protocol::testing
