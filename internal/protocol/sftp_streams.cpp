/*
 * Reads a span of a remote file through several open handles at once and returns the bytes in file
 * order. The first read starts the stream tasks; each claims the next range index, reads that
 * range unlocked and parks it in ready_, from which takeNext picks strictly by index. The tasks
 * and the reader share their progress under m_ and signal each change through changed_.
 */
#include "internal/protocol/sftp_streams.hpp"

#include <algorithm>
#include <cstring>

#include "internal/protocol/sftp_io.hpp"

namespace varnel::protocol::sftp {

namespace {

constexpr std::uint64_t kHeldRanges = kStreamsHold / kStreamRange;

}  // namespace

// size is the end offset in the file, not a length, and must not be below offset or the unsigned
// subtraction wraps.
StreamsReader::StreamsReader(std::unique_ptr<RemoteFile> first, const base::Context& ctx,
                             std::uint64_t offset, std::uint64_t size, int streams, OpenMore more)
    : ctx_(ctx),
      streamsScope_(base::withCancel(ctx)),
      offset_(offset),
      ranges_((size - offset + kStreamRange - 1) / kStreamRange),
      size_(size),
      more_(std::move(more)),
      endsAt_(ranges_),
      first_(std::move(first)),
      streams_(std::max(1, streams)) {}

base::Result<std::size_t> StreamsReader::read(std::span<std::byte> buf) {
  if (!started_) start();
  // Loops because a range may come back empty, and returning 0 bytes for it would look like the
  // end.
  while (pos_ == cur_.len) {
    if (eof_) return std::size_t{0};
    if (auto st = takeNext(); !st) return std::unexpected(callerError(ctx_, st.error()));
  }
  std::size_t n = std::min(buf.size(), cur_.len - pos_);
  std::memcpy(buf.data(), cur_.data.get() + pos_, n);
  pos_ += n;
  return n;
}

void StreamsReader::start() {
  started_ = true;
  // Set before any task runs, or takeNext could see zero and report that no stream is left.
  running_ = streams_;
  tasks_.emplace_back([this, f = std::move(first_)]() mutable { stream(std::move(f)); });
  for (int i = 1; i < streams_; ++i)
    tasks_.emplace_back([this] { stream(nullptr); });
}

base::Status StreamsReader::takeNext() {
  std::unique_lock lock(m_);
  if (cur_.data) {
    spare_.push_back(std::move(cur_.data));
    cur_ = Range{};
    pos_ = 0;
    ++taken_;
    changed_.notify_all();
  }
  // The range at endsAt_ ended early but its bytes still count, hence > and not >=.
  if (taken_ >= ranges_ || taken_ > endsAt_) {
    eof_ = true;
    return {};
  }
  // An error waits its turn: if range 5 fails while taken_ is 3, ranges 3 and 4 are still
  // delivered first.
  bool settled = changed_.wait(lock, ctx_.stopToken(), [&] {
    return ready_.contains(taken_) || (error_ && errorAt_ <= taken_) || running_ == 0;
  });
  if (!settled) return ctx_.err();
  if (auto it = ready_.find(taken_); it != ready_.end()) {
    cur_ = std::move(it->second);
    ready_.erase(it);
    return {};
  }
  if (error_) return std::unexpected(*error_);
  return base::fail("read: no stream left to read the file");
}

std::optional<std::uint64_t> StreamsReader::nextRange(std::unique_lock<std::mutex>& lock) {
  bool room = changed_.wait(lock, streamsScope_.first.stopToken(), [&] {
    // Claims stay within kHeldRanges of the reader, which bounds the memory a slow caller can tie
    // up.
    return stop_ || error_ || next_ >= ranges_ || next_ > endsAt_ || next_ < taken_ + kHeldRanges;
  });
  if (!room || stop_ || error_ || next_ >= ranges_ || next_ > endsAt_) return std::nullopt;
  return next_++;
}

void StreamsReader::stream(std::unique_ptr<RemoteFile> file) {
  if (!file) file = more_(streamsScope_.first);
  std::unique_lock lock(m_);
  while (file) {
    auto r = nextRange(lock);
    if (!r) break;
    Range range;
    if (!spare_.empty()) {
      range.data = std::move(spare_.back());
      spare_.pop_back();
    }
    lock.unlock();
    if (!range.data) range.data = std::make_unique_for_overwrite<std::byte[]>(kStreamRange);
    const std::uint64_t at = offset_ + *r * kStreamRange;
    auto got = readRange(*file, at, {range.data.get(), std::min(kStreamRange, size_ - at)});
    lock.lock();
    if (!got) {
      spare_.push_back(std::move(range.data));
      // Ranges finish in any order, so the lowest failed index wins.
      if (!error_ || *r < errorAt_) {
        error_ = got.error();
        errorAt_ = *r;
      }
      break;
    }
    range.len = got->bytes;
    if (got->ended) endsAt_ = std::min(endsAt_, *r);
    ready_[*r] = std::move(range);
    changed_.notify_all();
  }
  --running_;
  changed_.notify_all();
  lock.unlock();
  // Closing the handle takes the session's lock and may wait for the server, so m_ is released
  // first.
  file.reset();
}

base::Status StreamsReader::close() {
  {
    std::lock_guard lock(m_);
    stop_ = true;
    // Streams still reading are cut off rather than waited for.
    if (running_ > 0) streamsScope_.second();
  }
  changed_.notify_all();
  tasks_.clear();
  first_.reset();
  std::lock_guard lock(m_);
  ready_.clear();
  spare_.clear();
  cur_ = Range{};
  return {};
}

}  // namespace varnel::protocol::sftp
