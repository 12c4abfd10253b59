/*
 * Moves file bytes over one SFTP session with several requests in flight, so a transfer does not
 * wait a round trip per chunk. Downloads send read requests, match replies by id and pass the
 * parts on in file order; uploads send write requests and record refusals in a window to be
 * reported later. The session has one reply stream, so code that sends or collects holds the
 * session lock. Reads collect what they asked for before letting go of it, while a writer may
 * leave replies owed for the next lock holder. A reply that cannot be matched closes the session.
 */
#include "internal/protocol/sftp_io.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "internal/protocol/sftp_wire.hpp"

namespace varnel::protocol {

using sftp::codeError;
using sftp::Conn;
using sftp::failStatus;
using sftp::statusError;
using sftp::WriteWindow;

namespace {

// A 200 KiB buffer therefore goes out as three requests of 64 KiB and one of 8 KiB.
constexpr std::size_t kWriteChunk = 64 * 1024;
// More writes in flight than this measured slower against OpenSSH: its window fills.
constexpr std::size_t kWritesInFlight = 16;

// Under c.mu: the channel no longer carries whole packets in step, so the session is closed
// and the next call dials a new one.
std::unexpected<base::Error> brokenSession(Conn& c, base::Error err) {
  c.closeLocked();
  return std::unexpected(std::move(err));
}

// Why a reply did not come: the session ended (stopped, timed out, lost), or libssh's own
// limit on the wait passed.
base::Error channelError(Conn& c, std::string_view what) {
  if (c.broken() || !ssh_is_connected(c.ssh)) return statusError(c);
  return base::Error(fmt::format("i/o timeout waiting for the server's {} reply", what));
}

// Without a file handle: the session ended (its own words), or the stream was closed.
base::Status failClosed(Conn& c) {
  if (c.broken()) return failStatus(c);
  return base::fail(kClosedConnectionText, base::ErrorKind::Closed);
}

// Under c.mu: takes one reply to a write; only a broken session is an error here, a refused
// write is recorded in the window.
base::Status collectOne(Conn& c, WriteWindow& w) {
  sftpwire::Status st;
  auto rc = sftpwire::readStatus(c.sftp, st);
  if (rc == sftpwire::ReadResult::ChannelFailed) return brokenSession(c, channelError(c, "write"));
  c.answered();
  auto it = std::find_if(w.sent.begin(), w.sent.end(),
                         [&](const WriteWindow::Sent& s) { return s.id == st.id; });
  // A reply whose id is not in the window means the stream and our bookkeeping no longer agree, so
  // no later reply could be trusted to belong to its request.
  if (rc == sftpwire::ReadResult::BadMessage || it == w.sent.end())
    return brokenSession(c, base::Error("bad message: unexpected reply to a write"));
  std::uint64_t at = it->offset;
  w.sent.erase(it);
  if (st.code == SSH_FX_OK) {
    // Kept as offset + 1, so an accepted write at offset 0 still counts as 1; SftpWriter::failed()
    // allows for the shift when it compares.
    w.lastOk = std::max(w.lastOk, at + 1);
    return {};
  }
  // Replies may come in any order, so the refusal with the lowest offset wins: the bytes before it
  // are the part that arrived in one piece, and its message is the one reported.
  if (!w.failedAt || at < *w.failedAt) {
    w.failedAt = at;
    c.sftp->errnum = static_cast<int>(st.code);
    w.failure = codeError(static_cast<int>(st.code), "SFTP server: " + st.message);
  }
  return {};
}

}  // namespace

// Takes the replies another writer left with the session, since the next reply read here would
// otherwise be one of those. A refusal found on the way is not returned: it stays in the window
// shared with its writer, which sees it at its next write() or in finish(). A writer passes its
// own window as mine to leave its requests in flight.
void sftp::Conn::collectOwed(const WriteWindow* mine) {
  if (!owed || owed.get() == mine) return;
  auto w = owed;  // kept through a close on the way
  while (!w->sent.empty() && sftp != nullptr)
    if (!collectOne(*this, *w)) break;
  if (owed == w) owed.reset();
}

namespace {

// Under the session lock of a writer that keeps its own replies owed.
class OwnWindowLock {
 public:
  OwnWindowLock(Conn& c, const WriteWindow& w) : c_(c) { c_.mu.lockKeeping(&w); }
  ~OwnWindowLock() { c_.mu.unlock(); }
  OwnWindowLock(const OwnWindowLock&) = delete;
  OwnWindowLock& operator=(const OwnWindowLock&) = delete;

 private:
  Conn& c_;
};

}  // namespace

namespace sftp {

base::Result<std::size_t> SftpReader::read(std::span<std::byte> buf) {
  // Loops until a chunk has unread bytes, so for a non-empty buffer a result of 0 means the end of
  // the file. One call copies from one chunk at most: a 100 KiB buffer gets up to 64 KiB.
  while (!cur_ || pos_ == cur_->len) {
    if (eof_) return std::size_t{0};
    if (auto st = advance(); !st) return std::unexpected(callerError(ctx_, st.error()));
  }
  std::size_t n = std::min(buf.size(), cur_->len - pos_);
  std::memcpy(buf.data(), cur_->data.get() + pos_, n);
  pos_ += n;
  return n;
}

base::Status SftpReader::close() {
  // The task uses file_ without owning it, so it has to be joined before the handle is closed and
  // released.
  stopTask();
  if (!file_) return {};
  base::Status result;
  {
    Conn& c = file_->conn();
    std::lock_guard lock(c.mu);
    if (file_->get() != nullptr && file_->closeLocked() != SSH_OK) result = failStatus(c);
  }
  file_.reset();
  return result;
}

// Gives the used chunk back first, as the task may be waiting for storage, then gets the next
// answer from the task or, without one, by fetching in the caller's own thread.
base::Status SftpReader::advance() {
  if (!file_) return base::fail(kClosedConnectionText, base::ErrorKind::Closed);
  if (cur_) recycle(std::move(cur_));
  pos_ = 0;
  if (!started_) {
    started_ = true;
    // The threshold is 128 chunks of 64 KiB, 8 MiB: a remainder of exactly 8 MiB is still fetched
    // by the caller. Checking size_ > next_ first keeps the unsigned subtraction from wrapping
    // when the offset lies at or past the end.
    if (size_ > next_ && size_ - next_ > kReadChunks * kReadChunk)
      task_ = std::jthread([this] { fetchAhead(); });
  }
  if (task_.joinable()) {
    std::unique_lock lock(m_);
    ready_.wait(lock, [&] { return !answers_.empty() || taskDone_; });
    // Answers go before the task's error, so what was fetched ahead of a failure still reaches the
    // caller.
    if (!answers_.empty()) return take(lock);
    lock.unlock();
    // After the join next_, size_ and error_ belong to this thread alone, which is why the code
    // below may call fetch() or probePastEnd() itself.
    task_.join();
    if (error_) return std::unexpected(*error_);
  }
  std::unique_lock lock(m_);
  // One round can deliver nothing, for instance when the file turns out to end at next_, so it
  // repeats until there is an answer or ended_ is set.
  while (answers_.empty() && !ended_) {
    lock.unlock();
    VN_TRY(next_ < size_ ? fetch() : probePastEnd());
    lock.lock();
  }
  if (!answers_.empty()) return take(lock);
  eof_ = true;
  return {};
}

// Expects m_ held and answers_ not empty; returns with m_ released.
base::Status SftpReader::take(std::unique_lock<std::mutex>& lock) {
  cur_ = std::move(answers_.front());
  answers_.pop_front();
  lock.unlock();
  ready_.notify_all();
  return {};
}

void SftpReader::recycle(ChunkPtr c) {
  c->len = 0;
  {
    std::lock_guard lock(m_);
    spare_.push_back(std::move(c));
  }
  ready_.notify_all();
}

ChunkPtr SftpReader::spareChunk() {
  std::lock_guard lock(m_);
  if (!spare_.empty()) {
    ChunkPtr c = std::move(spare_.back());
    spare_.pop_back();
    return c;
  }
  // chunks_ counts what was made and does not go down when a chunk is handed out, so storage comes
  // back through recycle() alone. A null result tells fetch() to stop sending.
  if (chunks_ == kReadChunks) return nullptr;
  ++chunks_;
  return std::make_unique<Chunk>();
}

void SftpReader::fetchAhead() {
  for (;;) {
    {
      std::unique_lock lock(m_);
      ready_.wait(lock, [&] {
        // Waits for 16 free chunks (spare or not made yet), a quarter of the window, so the
        // session lock is not taken for a request or two at a time.
        return stop_ || ended_ || spare_.size() + (kReadChunks - chunks_) >= kReadWindow / 4;
      });
      if (stop_ || ended_ || next_ >= size_) break;
    }
    if (auto st = fetch(); !st) {
      std::lock_guard lock(m_);
      error_ = st.error();
      break;
    }
    // A call that waits for the session gets it before the next fetch does.
    Conn& c = file_->conn();
    // Bounded, so lasting contention delays the download but cannot stop it.
    for (int i = 0; i < 1000 && c.mu.contended() && !stop_; ++i)
      std::this_thread::yield();
  }
  std::lock_guard lock(m_);
  // Each way out of the loop comes through here; without the flag and the wake-up, advance() would
  // wait forever once the answers run out.
  taskDone_ = true;
  ready_.notify_all();
}

void SftpReader::stopTask() {
  if (!task_.joinable()) return;
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  ready_.notify_all();
  task_.join();
}

// Slots stay in file order while their replies arrive in any order. Sending may stop early, but
// the loop ends only when nothing is owed, because a reply left behind would be read by the next
// call on the session. next_ moves with delivery and not with sending, so after a failure it still
// marks the end of what the caller gets.
base::Status SftpReader::fetch() {
  Conn& c = file_->conn();
  std::lock_guard lock(c.mu);
  sftp_file f = file_->get();
  if (f == nullptr) return failClosed(c);
  std::deque<Slot> slots;
  const std::uint64_t first = next_;
  std::uint64_t at = first;
  std::size_t owed = 0;
  base::Status failure;
  bool cut = false;  // a failure or the end of the file: nothing more is asked or delivered
  for (;;) {
    // The first request goes whoever waits, so every hold moves the file on.
    while (!cut && owed < kReadWindow && at < size_ && (at == first || !yielding(c))) {
      ChunkPtr chunk = spareChunk();
      if (!chunk) break;
      auto len = static_cast<std::uint32_t>(std::min<std::uint64_t>(ask(c), size_ - at));
      slots.push_back({std::move(chunk), at, len});
      VN_TRY(request(c, f, slots.back()));
      ++owed;
      at += len;
    }
    if (!cut) cut = deliverFront(slots);
    if (owed == 0) break;
    Slot* slot = nullptr;
    sftpwire::ReadReply reply;
    auto rc = sftpwire::readReply(f->sftp, reply, [&](std::uint32_t id) {
      auto it = std::find_if(slots.begin(), slots.end(), [&](Slot& s) { return s.id == id; });
      if (it == slots.end()) return std::span<std::byte>();
      slot = &*it;
      return std::span<std::byte>(slot->chunk->data.get() + slot->filled,
                                  slot->want - slot->filled);
    });
    if (rc == sftpwire::ReadResult::ChannelFailed) return brokenSession(c, channelError(c, "read"));
    if (rc == sftpwire::ReadResult::BadMessage || slot == nullptr)
      return brokenSession(c, base::Error("bad message: unexpected reply to a read"));
    c.answered();
    --owed;
    slot->id = 0;
    if (!reply.data) {
      if (reply.status.code == SSH_FX_EOF) {
        slot->ended = true;
      } else {
        slot->failed = true;
        // A true status means no failure is recorded yet, so the first refusal to arrive supplies
        // the error.
        if (failure)
          failure = std::unexpected(codeError(static_cast<int>(reply.status.code),
                                              "SFTP server: " + reply.status.message));
      }
      continue;
    }
    // An answer of no bytes moves the file on by nothing: asking again would never end.
    if (reply.len == 0)
      return brokenSession(c, base::Error("bad message: a read answered with no bytes"));
    slot->filled += reply.len;
    if (cut || slot->filled == slot->want) continue;
    // Shorter than asked: the bytes stay, the rest of the part is asked for at once.
    learnAsk(c, reply.len);
    VN_TRY(request(c, f, *slot));
    ++owed;
  }
  for (Slot& s : slots)
    recycle(std::move(s.chunk));
  return failure;
}

base::Status SftpReader::request(Conn& c, sftp_file f, Slot& s) {
  // The id comes from the counter libssh uses for its own requests on this session, so the two
  // cannot clash.
  s.id = ++f->sftp->id_counter;
  if (!sftpwire::sendRead(f, s.id, s.at + s.filled, s.want - s.filled))
    return brokenSession(c, statusError(c));
  return {};
}

// Stops at the first slot with a reply still owed. If the second part is answered before the
// first, nothing is handed over; once the first is whole, both go in one pass.
bool SftpReader::deliverFront(std::deque<Slot>& slots) {
  while (!slots.empty() && slots.front().id == 0) {
    Slot& s = slots.front();
    if (s.failed) return true;
    bool whole = s.filled == s.want;
    if (!whole && !s.ended) return false;
    next_ = s.at + s.filled;
    deliver(std::move(s.chunk), s.filled);
    slots.pop_front();
    if (!whole) {
      endEarly();
      return true;
    }
  }
  return false;
}

std::uint32_t SftpReader::ask(Conn& c) {
  std::uint32_t learned = c.readAsk.load();
  return learned == 0 ? kReadChunk : learned;
}

void SftpReader::learnAsk(Conn& c, std::uint32_t answered) {
  // The learned size only goes down and is kept on the session, so its other readers use it too.
  // An answer of 100 bytes sets 4096; a later one of 8192 does not raise it again.
  std::uint32_t ask = std::max(answered, kLeastAsk);
  if (ask < SftpReader::ask(c)) c.readAsk = ask;
}

void SftpReader::deliver(ChunkPtr chunk, std::size_t len) {
  if (len == 0) {
    recycle(std::move(chunk));
    return;
  }
  chunk->len = len;
  {
    std::lock_guard lock(m_);
    answers_.push_back(std::move(chunk));
  }
  ready_.notify_all();
}

void SftpReader::endEarly() {
  std::lock_guard lock(m_);
  ended_ = true;
}

base::Status SftpReader::probePastEnd() {
  ChunkPtr chunk = spareChunk();
  if (!chunk) chunk = std::make_unique<Chunk>();
  Conn& c = file_->conn();
  std::lock_guard lock(c.mu);
  sftp_file f = file_->get();
  if (f == nullptr) return failClosed(c);
  // Windowed requests carry their own offsets and leave libssh's file position alone, so it has to
  // be set before the plain sftp_read().
  sftp_seek64(f, next_);
  ssize_t n = sftp_read(f, chunk->data.get(), kReadChunk);
  if (n < 0) return failStatus(c);
  c.answered();
  next_ += static_cast<std::uint64_t>(n);
  // size_ follows next_, so the next round probes again. A file of 1000 bytes at open that grew to
  // 1500 gives 500 bytes here, and the following probe gets 0 and ends it.
  size_ = std::max(size_, next_);
  if (n == 0) endEarly();
  deliver(std::move(chunk), static_cast<std::size_t>(n));
  return {};
}

// Returns once the requests are sent, not when they are answered, so success here does not mean
// the data was accepted: a refusal can surface at a later write() or in finish(). A failure
// already in the window, perhaps collected by another call, stops the loop before anything more is
// sent.
base::Status SftpWriter::write(std::span<const std::byte> data) {
  Conn& c = file_.conn();
  OwnWindowLock lock(c, *window_);
  sftp_file f = file_.get();
  if (f == nullptr) return failClosed(c);
  WriteWindow& w = *window_;
  for (std::size_t at = 0; at < data.size() && !w.failedAt; at += kWriteChunk) {
    auto piece = data.subspan(at, std::min(kWriteChunk, data.size() - at));
    // A request the server's window cannot take would stall in libssh until it grows:
    // taking replies meanwhile lets the window adjustments in.
    while (!w.sent.empty() && (w.sent.size() >= kWritesInFlight ||
                               ssh_channel_window_size(f->sftp->channel) < piece.size() + 64))
      VN_TRY(collectOne(c, w));
    std::uint32_t id = ++f->sftp->id_counter;
    if (!sftpwire::sendWrite(f, id, offset_ + at, piece)) return brokenSession(c, statusError(c));
    w.sent.push_back({id, offset_ + at});
  }
  if (w.failedAt) return settle(c, f);
  offset_ += data.size();
  // The requests bypass sftp_write(), so libssh's own position is moved by hand.
  f->offset = offset_;
  // From here whoever locks the session next can collect these replies; the shared pointer keeps
  // the window alive for both sides.
  c.owed = window_;
  return {};
}

base::Status SftpWriter::finish() {
  if (done_) return {};
  // Set before the outcome is known, so a second call, such as the destructor's, returns success
  // whatever the first one found. The first result is the one to check.
  done_ = true;
  Conn& c = file_.conn();
  OwnWindowLock lock(c, *window_);
  sftp_file f = file_.get();
  if (f == nullptr) return failClosed(c);
  return settle(c, f);
}

base::Status SftpWriter::settle(Conn& c, sftp_file f) {
  WriteWindow& w = *window_;
  // The window must be empty before failed() runs, as its stat and setstat wait for replies of
  // their own on the same channel.
  while (!w.sent.empty())
    VN_TRY(collectOne(c, w));
  if (c.owed == window_) c.owed.reset();
  if (w.failedAt) return failed(f, w);
  return {};
}

std::unexpected<base::Error> SftpWriter::failed(sftp_file f, WriteWindow& w) {
  // Cuts only if a write beyond the failed one was accepted. With pieces at 0, 65536 and 131072
  // and the middle one refused, lastOk is 131073, more than 65537, so the file is cut to 65536;
  // had it held 100000 bytes before, it keeps 100000.
  if (w.lastOk > *w.failedAt + 1) {
    if (sftp_attributes a = sftp_stat(f->sftp, path_.c_str())) {
      std::uint64_t keep = std::max(keepSize_, *w.failedAt);
      if (a->size > keep) {
        // Leaves the size as the one attribute sent, so the setstat does not touch owner, mode or
        // times. Its result is ignored because the caller needs the write's error.
        a->flags = SSH_FILEXFER_ATTR_SIZE;
        a->size = keep;
        (void)sftp_setstat(f->sftp, path_.c_str(), a);
      }
      sftp_attributes_free(a);
    }
  }
  return std::unexpected(w.failure);
}

base::Result<RangeRead> readRange(RemoteFile& file, std::uint64_t at, std::span<std::byte> into) {
  struct Part {
    std::size_t from;
    std::uint32_t want;
    std::uint32_t filled = 0;
    std::uint32_t id = 0;  // the request still owed (0: none)
    bool ended = false;
    bool failed = false;
  };
  Conn& c = file.conn();
  std::lock_guard lock(c.mu);
  sftp_file f = file.get();
  if (f == nullptr) return std::unexpected(failClosed(c).error());
  std::vector<Part> parts;
  // Parts are laid out up front: 150000 bytes at 65536 each give 65536, 65536 and 18928. An empty
  // range makes no parts and returns 0 bytes with ended false.
  for (std::size_t from = 0; from < into.size();) {
    auto len =
        static_cast<std::uint32_t>(std::min<std::size_t>(SftpReader::ask(c), into.size() - from));
    parts.push_back({from, len});
    from += len;
  }
  std::size_t sent = 0, owed = 0;
  base::Status failure;
  bool cut = false;  // past an end or a failure nothing new is asked
  auto request = [&](Part& p) -> base::Status {
    p.id = ++f->sftp->id_counter;
    if (!sftpwire::sendRead(f, p.id, at + p.from + p.filled, p.want - p.filled))
      return brokenSession(c, statusError(c));
    ++owed;
    return {};
  };
  auto owedPart = [&](std::uint32_t id) -> Part* {
    auto end = parts.begin() + static_cast<std::ptrdiff_t>(sent);
    auto it = std::find_if(parts.begin(), end, [&](const Part& p) { return p.id == id; });
    return it == end ? nullptr : &*it;
  };
  for (;;) {
    while (!cut && owed < kReadWindow && sent < parts.size())
      VN_TRY(request(parts[sent++]));
    if (owed == 0) break;
    sftpwire::ReadReply reply;
    Part* part = nullptr;
    auto rc = sftpwire::readReply(f->sftp, reply, [&](std::uint32_t id) {
      part = owedPart(id);
      if (part == nullptr) return std::span<std::byte>();
      return into.subspan(part->from + part->filled, part->want - part->filled);
    });
    if (rc == sftpwire::ReadResult::ChannelFailed) return brokenSession(c, channelError(c, "read"));
    // A status answer can leave part unset by the callback, so it is looked up by the reply's id
    // before the check below would close the session.
    if (part == nullptr && rc == sftpwire::ReadResult::Ok && !reply.data) part = owedPart(reply.id);
    if (rc == sftpwire::ReadResult::BadMessage || part == nullptr)
      return brokenSession(c, base::Error("bad message: unexpected reply to a read"));
    c.answered();
    --owed;
    part->id = 0;
    if (!reply.data) {
      cut = true;
      part->ended = reply.status.code == SSH_FX_EOF;
      part->failed = !part->ended;
      if (part->failed && failure)
        failure = std::unexpected(
            codeError(static_cast<int>(reply.status.code), "SFTP server: " + reply.status.message));
      continue;
    }
    if (reply.len == 0)
      return brokenSession(c, base::Error("bad message: a read answered with no bytes"));
    part->filled += reply.len;
    if (part->filled == part->want) continue;
    // Shorter than asked: the bytes stay and the rest of the part is asked for, also past a
    // cut, so every part before an end is whole.
    SftpReader::learnAsk(c, reply.len);
    VN_TRY(request(*part));
  }
  RangeRead out;
  // Adds up parts until the first short one. If 100000 bytes are left for a range of 150000, the
  // parts hold 65536, 34464 and 0, giving 100000 with ended set. A refused part before that point
  // fails the whole range; one after it is not reached.
  for (const Part& p : parts) {
    if (p.failed) return std::unexpected(failure.error());
    out.bytes += p.filled;
    if (p.filled < p.want) {
      out.ended = true;
      break;
    }
  }
  return out;
}

base::Result<std::unique_ptr<RemoteFile>> openFile(Lease lease, const std::string& path, int flags,
                                                   mode_t mode) {
  // Taken before the lease moves into the RemoteFile, so the lock guard keeps referring to the
  // session after the move.
  Conn& c = *lease;
  std::lock_guard lock(c.mu);
  if (c.closed()) return failStatus(c);
  sftp_file f = sftp_open(c.sftp, path.c_str(), flags, mode);
  if (f == nullptr) return failStatus(c);
  return std::make_unique<RemoteFile>(std::move(lease), f);
}

base::Status closeFile(RemoteFile& f) {
  Conn& c = f.conn();
  std::lock_guard lock(c.mu);
  // A handle already gone is an error here, whereas SftpReader::close() accepts it. For an upload,
  // SftpWriter::finish() has to come first, since it needs the open handle.
  if (f.get() == nullptr) return base::fail(kClosedConnectionText, base::ErrorKind::Closed);
  if (f.closeLocked() != SSH_OK) return failStatus(c);
  return {};
}

}  // namespace sftp

}  // namespace varnel::protocol
