/*
 * Lets several threads share one helper process over a single socket and gives each caller its own
 * reply. After begin, exchange or exchangeParts sends a request, gets a ticket for it, waits until
 * turn_ reaches that ticket, reads the reply and ends the turn. Slots for file data are tracked
 * apart from turns, under their own mutex. A stop sets stopped_, which wakes waiters of both kinds
 * and makes later calls fail, so attach has to come before the first call.
 */
#include "internal/protocol/smb_session.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <bit>
#include <cerrno>

#include "internal/log/log.hpp"
#include "internal/protocol/handler.hpp"

namespace varnel::protocol::smb {

using wire::FieldReader;

void Conn::stop() {
  stopped_ = true;
  {
    std::lock_guard lock(helperMu_);
    if (helper_) helper_->kill();
  }
  { std::lock_guard lock(turnMu_); }
  // Waiters test stopped_ under turnMu_ before they sleep. Taking that mutex briefly after the
  // flag is set means a waiter that saw it unset is asleep by now and gets this wake-up; otherwise
  // the notice could fall between its test and its sleep. The slot waiters below get the same.
  turnCv_.notify_all();
  { std::lock_guard lock(slotMu_); }
  slotCv_.notify_all();
}

void Conn::attach(std::unique_ptr<base::HelperProcess> helper, wire::SharedSlots slots,
                  std::chrono::milliseconds limit) {
  // 1500 ms becomes 1 s and 500000 us; a zero timeval would mean no time-out to the socket.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  ::setsockopt(helper->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(helper->fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  slots_ = std::move(slots);
  std::lock_guard lock(helperMu_);
  helper_ = std::move(helper);
  // stop sets the flag before it takes helperMu_, so a stop that found no helper to kill is
  // noticed here.
  if (stopped_) helper_->kill();
}

std::optional<std::uint32_t> Conn::takeSlot(const base::Context& ctx) {
  constexpr std::uint32_t kAll = (1u << wire::kSlots) - 1;
  std::unique_lock lock(slotMu_);
  bool free = slotCv_.wait(lock, ctx.stopToken(), [&] { return slotsTaken_ != kAll || stopped_; });
  if (!free || stopped_) return std::nullopt;
  // The lowest free slot: with 0b1011 taken, two ones trail, so slot 2 is given. The wait ruled
  // out a full mask, which keeps the result below kSlots.
  auto slot = static_cast<std::uint32_t>(std::countr_one(slotsTaken_));
  slotsTaken_ |= 1u << slot;
  return slot;
}

void Conn::giveSlot(std::uint32_t slot) {
  {
    std::lock_guard lock(slotMu_);
    slotsTaken_ &= ~(1u << slot);
  }
  slotCv_.notify_one();
}

base::Result<std::uint64_t> Conn::send(const wire::Fields& request) {
  // Sending and numbering share one lock, so tickets follow the order of the frames on the socket
  // and frames cannot interleave.
  std::lock_guard lock(sendMu_);
  VN_TRY(wire::sendFrame(fd(), request.bytes()));
  return sent_++;
}

bool Conn::awaitTurn(std::uint64_t ticket, const base::Context& ctx) {
  std::unique_lock lock(turnMu_);
  bool mine = turnCv_.wait(lock, ctx.stopToken(), [&] { return turn_ == ticket || stopped_; });
  return mine && !stopped_;
}

void Conn::endTurn(std::optional<std::uint32_t> behind) {
  {
    std::lock_guard lock(turnMu_);
    std::uint64_t ended = turn_++;
    // The helper serves in order: a reply after the write's says the write is done.
    if (behind_ && behind_->first < ended) giveSlot(std::exchange(behind_, std::nullopt)->second);
    // A write of turn 4 in slot 2 is kept as {4, 2}; the end of turn 5 frees slot 2 before a write
    // of turn 5 is stored here.
    if (behind) behind_ = {ended, *behind};
  }
  turnCv_.notify_all();
}

base::Error lastError(int err) {
  return base::errnoError(err == 0 ? EIO : err);
}

base::Result<Use::Call> Use::begin() {
  Call call(*this);
  // Set ahead of the checks, so that a failed one clears inCall_ again through call's destructor.
  call.held_ = true;
  inCall_ = true;
  VN_TRY(ctx_.err());  // after inCall_: a context that ends from here stops the session
  VN_TRY(live());
  return call;
}

base::Status Use::sendForTurn(const wire::Fields& request) {
  VN_TRY(live());
  auto ticket = conn_->send(request);
  if (!ticket) return std::unexpected(broken(ticket.error()));
  if (conn_->awaitTurn(*ticket, ctx_)) return {};
  VN_TRY(ctx_.err());
  return std::unexpected(ended());
}

base::Result<Reply> Use::exchange(const wire::Fields& request,
                                  std::optional<std::uint32_t> behind) {
  // The slot comes back unless the helper took it: on every way out but a write's success.
  struct Unless {
    Conn& c;
    std::optional<std::uint32_t> slot;
    ~Unless() {
      if (slot) c.giveSlot(*slot);
    }
  } giveBack{*conn_, behind};
  VN_TRY(sendForTurn(request));
  auto reply = receive();
  if (!reply || reply->err != 0) {
    // An error reply uses up its turn too, but hands no slot on: giveBack frees it on return.
    conn_->endTurn();
    return reply;
  }
  conn_->endTurn(std::exchange(giveBack.slot, std::nullopt));
  return reply;
}

base::Status Use::exchangeParts(const wire::Fields& request,
                                const std::function<bool(Reply&&)>& part) {
  VN_TRY(sendForTurn(request));
  struct TurnEnd {
    Conn& c;
    ~TurnEnd() { c.endTurn(); }
  } turnEnd{*conn_};
  for (;;) {
    VN_ASSIGN(reply, receive());
    if (!part(std::move(reply))) return {};
  }
}

base::Result<Reply> Use::receive() {
  int fd = conn_->fd();
  auto size = wire::recvFrameSize(fd);
  if (!size) return std::unexpected(broken(size.error()));
  // A shorter frame would make the body's size, *size - kReplyHead, wrap round.
  if (*size < wire::kReplyHead)
    return std::unexpected(broken(base::Error("session helper: bad reply")));
  std::byte head[wire::kReplyHead];
  if (auto got = wire::recvExact(fd, head); !got) return std::unexpected(broken(got.error()));
  FieldReader in(std::string_view(reinterpret_cast<const char*>(head), sizeof head));
  Reply r;
  r.err = static_cast<int>(in.u32());
  if (in.u8() != 0) conn_->lost = true;
  r.body.resize(*size - wire::kReplyHead);
  auto body = std::as_writable_bytes(std::span(r.body.data(), r.body.size()));
  if (auto got = wire::recvExact(fd, body); !got) return std::unexpected(broken(got.error()));
  return r;
}

base::Result<std::uint32_t> Use::takeSlot() {
  if (auto slot = conn_->takeSlot(ctx_)) return *slot;
  VN_TRY(ctx_.err());
  return std::unexpected(ended());
}

base::Error Use::failed(int err) {
  // The context is asked first: its end kills the helper, and the error that follows is only a
  // result of that.
  if (auto done = ctx_.err(); !done) return done.error();
  if (conn_->lost) {
    conn_->stop();
    return base::Error(kClosedConnectionText, base::ErrorKind::Closed);
  }
  if (conn_->stopped()) return ended();
  base::Error e = lastError(err);
  if (err == ETIMEDOUT) conn_->stall(e);
  return e;
}

base::Error Use::broken(const base::Error& why) {
  if (auto done = ctx_.err(); !done) return done.error();
  if (conn_->stopped()) return ended();
  if (why.sysErrno() == ETIMEDOUT) {
    base::Error e = lastError(ETIMEDOUT);
    conn_->stall(e);
    return e;
  }
  log::warn().str("key", conn_->key).str("error", why.message()).msg("SMB: session helper ended");
  conn_->stop();
  return base::Error(kClosedConnectionText, base::ErrorKind::Closed);
}

base::Error Use::ended() const {
  // stall stores its error before it stops the session, so callers woken by that stop find it
  // here.
  if (auto why = conn_->stalled()) return *why;
  return base::Error(kClosedConnectionText, base::ErrorKind::Closed);
}

wire::Fields request(wire::Op op) {
  wire::Fields f;
  f.u8(static_cast<std::uint8_t>(op));
  return f;
}

}  // namespace varnel::protocol::smb
