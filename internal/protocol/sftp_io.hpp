#pragma once

// The SFTP handler's read and write windows: a download keeps a window of read requests in
// flight, an upload one of write requests. For the handler's own files only.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/io.hpp"
#include "internal/protocol/sftp_session.hpp"

namespace varnel::protocol::sftp {

// The largest read request, and the storage of one answer.
constexpr std::uint32_t kReadChunk = 64 * 1024;
// Read requests in flight at once.
constexpr std::size_t kReadWindow = 64;
// Answers an open reader holds, in flight or waiting for the caller.
constexpr std::size_t kReadChunks = 2 * kReadWindow;
// A server that answers short is asked no less than this, so one odd answer costs little.
constexpr std::uint32_t kLeastAsk = 4096;

// The storage of one read answer; the bytes of the file from one offset once it is filled.
struct Chunk {
  std::unique_ptr<std::byte[]> data = std::make_unique_for_overwrite<std::byte[]>(kReadChunk);
  std::size_t len = 0;
};
using ChunkPtr = std::unique_ptr<Chunk>;

// Downloads through a window of read requests kept in flight: each answer taken sends the
// next request, so the pipe does not run dry between requests. Answers are taken in the order
// of their offsets; one shorter than asked keeps its bytes and its missing range is asked
// again at once, and later requests ask no more than the server gives. Requests in flight are
// collected within one hold of the session lock (another call's libssh would read their
// answers as its own): the window drains before the lock goes, when the storage is full,
// another call waits for the session, or the file is done. A file larger than the storage is
// fetched by a task of its own, so the network and the caller's writes overlap; a smaller one
// within the caller's first read. Past the size seen at open, reads happen only when the caller
// asks.
class SftpReader : public base::ReadCloser {
 public:
  SftpReader(std::unique_ptr<RemoteFile> f, const base::Context& ctx, std::uint64_t offset,
             std::uint64_t size)
      : file_(std::move(f)), ctx_(ctx), next_(offset), size_(size) {}
  ~SftpReader() override { (void)close(); }

  base::Result<std::size_t> read(std::span<std::byte> buf) override;
  base::Status close() override;

  // What a request asks: the largest read, or what the session's server answers at most.
  static std::uint32_t ask(Conn& c);
  static void learnAsk(Conn& c, std::uint32_t answered);

 private:
  // A part of the file asked for, landing in its chunk: `want` bytes at `at`, `filled` of
  // them answered so far; `id` is the request still owed (0: none).
  struct Slot {
    ChunkPtr chunk;
    std::uint64_t at;
    std::uint32_t want;
    std::uint32_t filled = 0;
    std::uint32_t id = 0;
    bool ended = false;   // the server answered the end of the file
    bool failed = false;  // the server refused the read
  };

  // Puts the next answer in cur_, or sets eof_.
  base::Status advance();
  base::Status take(std::unique_lock<std::mutex>& lock);
  void recycle(ChunkPtr c);
  // Storage for the next request; none once the reader holds all it may.
  ChunkPtr spareChunk();
  // The task ahead: a fetch whenever a part of the storage is free again.
  void fetchAhead();
  void stopTask();
  // One hold of the session lock: requests from next_ within the size seen at open, kept in
  // flight until that size, the storage, a waiting call or a stop ends the sending; then what
  // is still owed is collected. Parts are delivered in the file's order up to a failure or the
  // end of the file; what came after either is dropped.
  base::Status fetch();
  // Asks for the part of the slot not answered yet.
  static base::Status request(Conn& c, sftp_file f, Slot& s);
  // Hands the whole parts at the front to the caller; true at a part that failed, or that
  // ended the file (delivered with what it holds).
  bool deliverFront(std::deque<Slot>& slots);
  bool yielding(Conn& c) const { return c.mu.contended() || stop_; }

  void deliver(ChunkPtr chunk, std::size_t len);
  void endEarly();
  // Past the size seen at open: one plain read tells whether the file grew.
  base::Status probePastEnd();
  std::unique_ptr<RemoteFile> file_;
  base::Context ctx_;
  // The fetch's own (the task's while it runs, the caller's otherwise).
  std::uint64_t next_;  // the offset after the last answer delivered
  std::uint64_t size_;
  // The caller's.
  ChunkPtr cur_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  bool started_ = false;

  std::mutex m_;
  std::condition_variable ready_;
  std::deque<ChunkPtr> answers_;  // in the file's order, for the caller
  std::vector<ChunkPtr> spare_;   // storage to reuse
  std::size_t chunks_ = 0;        // storage made so far, at most kReadChunks
  bool ended_ = false;            // the file ended before its size seen at open
  std::atomic<bool> stop_{false};
  bool taskDone_ = false;
  std::optional<base::Error> error_;
  std::jthread task_;
};

// Uploads through a window of write requests kept in flight: a reply taken sends the next
// request, also across the caller's buffers. Between two buffers the replies still owed stay
// with the session, and whoever holds its lock next collects them first (this writer at its
// next buffer, or another call, which must not read a reply meant for us), so the window does
// not drain at every buffer and the lock is never held while the caller reads its source.
class SftpWriter : public base::Writer {
 public:
  // keepSize: the file's size before the first write; a failure never leaves it shorter.
  SftpWriter(RemoteFile& f, std::string path, std::uint64_t offset, std::uint64_t keepSize)
      : file_(f),
        path_(std::move(path)),
        offset_(offset),
        keepSize_(keepSize),
        window_(std::make_shared<WriteWindow>()) {}
  ~SftpWriter() override { (void)finish(); }

  base::Status write(std::span<const std::byte> data) override;
  // Every reply, then what they said; before the file closes.
  base::Status finish();

 private:
  // Collects what is still owed; a refused write cuts the file back to a true prefix.
  base::Status settle(Conn& c, sftp_file f);
  // Requests after the failed one may have landed: the file is cut back to what precedes the
  // failure, so its size still tells how much arrived in one piece.
  std::unexpected<base::Error> failed(sftp_file f, WriteWindow& w);

  RemoteFile& file_;
  std::string path_;
  std::uint64_t offset_;
  std::uint64_t keepSize_;
  std::shared_ptr<WriteWindow> window_;
  bool done_ = false;
};

// What readRange filled: `bytes` from the start of the range; fewer than asked only where
// the file ended (`ended`).
struct RangeRead {
  std::size_t bytes = 0;
  bool ended = false;
};
// The bytes of the file from `at` into `into`, through a window of requests kept in flight
// within one hold of the session lock; short answers keep their bytes as the reader's do.
base::Result<RangeRead> readRange(RemoteFile& file, std::uint64_t at, std::span<std::byte> into);

base::Result<std::unique_ptr<RemoteFile>> openFile(Lease lease, const std::string& path, int flags,
                                                   mode_t mode);
base::Status closeFile(RemoteFile& f);

}  // namespace varnel::protocol::sftp
