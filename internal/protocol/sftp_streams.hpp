#pragma once

// A large file read over several sessions at once: one session's reads are bound by the one
// thread that reads its socket, so ranges of the file go to as many of the account's sessions
// as are free, and come back to the caller in the file's order. For the handler's own files.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/io.hpp"
#include "internal/protocol/sftp_session.hpp"

namespace varnel::protocol::sftp {

// A file at least this large (from its offset) is read over several sessions; below, the
// sessions cost more to find than the streams win (against sshd on loopback: 64 MiB in two
// thirds of one stream's time with the dials, 16 MiB in a third more).
inline constexpr std::uint64_t kStreamsFrom = 64ull << 20;
// The part of the file one stream reads in one go, and the most one file's ranges hold: 2 MiB
// and 16 MiB were as fast as 4 or 8 MiB and 32 MiB, with half the memory.
inline constexpr std::uint64_t kStreamRange = 2ull << 20;
inline constexpr std::uint64_t kStreamsHold = 16ull << 20;

// Ranges of [offset, size) read by one task per stream, each on a session of its own; the
// caller gets them in order, and no range more than kStreamsHold ahead of what it took is read.
// The first stream reads on the file the handler opened; the others each open the file on a
// further free session through `more`, and a stream that finds none is left out, so a server
// that refuses a further session gives fewer streams. A failed range fails the read once the
// ranges before it were handed over, with its own text; a range the file ends in ends it.
class StreamsReader : public base::ReadCloser {
 public:
  // The file opened on a further free session for ctx; null when there is none.
  using OpenMore = std::function<std::unique_ptr<RemoteFile>(const base::Context& ctx)>;
  StreamsReader(std::unique_ptr<RemoteFile> first, const base::Context& ctx, std::uint64_t offset,
                std::uint64_t size, int streams, OpenMore more);
  ~StreamsReader() override { (void)close(); }

  base::Result<std::size_t> read(std::span<std::byte> buf) override;
  base::Status close() override;

 private:
  struct Range {
    std::unique_ptr<std::byte[]> data;
    std::size_t len = 0;
  };

  void stream(std::unique_ptr<RemoteFile> file);
  // Under m_: the next range for a stream, once the hold has room; none when it should end.
  std::optional<std::uint64_t> nextRange(std::unique_lock<std::mutex>& lock);
  // The caller's: puts the next range in cur_, or sets eof_.
  base::Status takeNext();
  void start();

  base::Context ctx_;
  // The streams' own (for the further streams' sessions): ended by a close while they still
  // read, so that none waits on.
  std::pair<base::Context, base::CancelFunc> streamsScope_;
  const std::uint64_t offset_;
  const std::uint64_t ranges_;  // in [offset, size)
  const std::uint64_t size_;
  OpenMore more_;

  std::mutex m_;
  std::condition_variable_any changed_;
  std::uint64_t next_ = 0;   // the next range a stream takes
  std::uint64_t taken_ = 0;  // the ranges the caller is done with
  std::map<std::uint64_t, Range> ready_;
  // Range storage the caller is done with, for the next range: made once, so the memory held
  // stays the bound (storage freed and made again on the streams' threads spreads over their
  // allocator arenas).
  std::vector<std::unique_ptr<std::byte[]>> spare_;
  std::uint64_t endsAt_;  // the range the file ended in, else ranges_
  std::optional<base::Error> error_;
  std::uint64_t errorAt_ = 0;  // the range that failed
  int running_ = 0;
  bool stop_ = false;

  // The caller's.
  Range cur_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  bool started_ = false;
  std::vector<std::jthread> tasks_;
  std::unique_ptr<RemoteFile> first_;
  int streams_;
};

}  // namespace varnel::protocol::sftp
