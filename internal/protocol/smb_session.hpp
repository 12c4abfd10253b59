#pragma once

// The parent's side of an SMB session: the session, whose helper process holds the library's
// context, and a caller's use of it, whose calls are requests to that process.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/helper_process.hpp"
#include "internal/base/time_source.hpp"
#include "internal/protocol/smb_wire.hpp"

namespace varnel::protocol::smb {

// A failed call's error from its errno (EIO when none was set).
base::Error lastError(int err);

// One SMB session: its helper process, which holds the library's context, connections and
// mounted share. The helper serves its requests one at a time in the order they came and
// answers in that order, so callers send without waiting for each other (the helper always has
// the next request at hand) and each reads its reply in its request's turn.
class Conn {
 public:
  // The session ends: its helper is killed, so the call in progress fails at once, and every
  // later call fails without speaking to the server. From any thread; never blocks.
  void stop();

  bool stopped() const { return stopped_; }

  // The session's helper, before its first call; one that comes after a stop is killed.
  // limit bounds each wait on it; its reads and writes go through slots.
  void attach(std::unique_ptr<base::HelperProcess> helper, wire::SharedSlots slots,
              std::chrono::milliseconds limit);

  // A free slot for one read or write, waited for while ctx lives and the session runs; none
  // otherwise.
  std::optional<std::uint32_t> takeSlot(const base::Context& ctx);
  void giveSlot(std::uint32_t slot);
  // Under a slot taken: its memory.
  std::span<std::byte> slot(std::uint32_t i) const { return slots_->slot(i); }

  // The helper's socket, once attached.
  int fd() const {
    std::lock_guard lock(helperMu_);
    return helper_ ? helper_->fd() : -1;
  }

  // A request that got no answer within the i/o limit ends the session. libsmbclient would
  // wait the whole limit again for every request still to come on it (the close of each open
  // file among them); the calls of the session's users, and new sessions to the share for one
  // more i/o limit, fail with the same error.
  void stall(const base::Error& why) {
    {
      std::lock_guard lock(stallMu_);
      stall_ = {why, base::Clock::now()};
    }
    stop();
  }
  // The error of a stall less than `within` ago.
  std::optional<base::Error> stalledWithin(std::chrono::milliseconds within) const {
    std::lock_guard lock(stallMu_);
    if (!stall_ || base::Clock::now() - stall_->second >= within) return std::nullopt;
    return stall_->first;
  }
  std::optional<base::Error> stalled() const {
    std::lock_guard lock(stallMu_);
    if (!stall_) return std::nullopt;
    return stall_->first;
  }

  // Sends one request; the ticket it gives is its reply's turn.
  base::Result<std::uint64_t> send(const wire::Fields& request);
  // Waits for ticket's turn to read its reply; false when ctx ended or the session stopped
  // first.
  bool awaitTurn(std::uint64_t ticket, const base::Context& ctx);
  // The reply of the turn was read whole: the next ticket's turn. behind is the slot of a
  // write the helper goes on reading after its reply; it is free once a later reply is read.
  void endTurn(std::optional<std::uint32_t> behind = std::nullopt);

  std::string share;
  std::string key;
  // The server dropped a connection after the set-up (the helper refuses the library's
  // reconnect, whose session would not know the open files).
  std::atomic<bool> lost{false};
  // A caller's context ended while it held the session between calls: the session may be one
  // whose server stopped answering, so no new caller takes it; those that hold it go on.
  std::atomic<bool> retired{false};

 private:
  std::atomic<bool> stopped_{false};
  std::mutex sendMu_;
  std::uint64_t sent_ = 0;  // under sendMu_
  std::mutex turnMu_;
  std::condition_variable_any turnCv_;
  std::uint64_t turn_ = 0;  // under turnMu_
  // The turn and slot of the write the helper may still be reading; under turnMu_.
  std::optional<std::pair<std::uint64_t, std::uint32_t>> behind_;
  std::mutex slotMu_;
  std::condition_variable_any slotCv_;
  std::uint32_t slotsTaken_ = 0;            // a bit per slot, under slotMu_
  std::optional<wire::SharedSlots> slots_;  // set with the helper, before any call
  mutable std::mutex helperMu_;
  std::unique_ptr<base::HelperProcess> helper_;
  mutable std::mutex stallMu_;
  std::optional<std::pair<base::Error, base::Clock::time_point>> stall_;
};

// A request's answer: its errno (0 for success) and fields.
struct Reply {
  int err = 0;
  std::string body;
};

// One caller's use of a session (an operation, or an open file while it is open). When the
// caller's context ends while one of its calls waits on the server, the session is stopped
// under it (the session may serve others, who then connect again, as with every stopped
// session), and when it ends between calls the session is retired.
class Use {
 public:
  Use(std::shared_ptr<Conn> c, const base::Context& ctx) : conn_(std::move(c)), ctx_(ctx) {
    watch_ = ctx_.onDone([this] {
      if (inCall_)
        conn_->stop();
      else
        conn_->retired = true;
    });
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  // One or more calls on the session: a context that ends meanwhile stops it.
  class Call {
   public:
    explicit Call(Use& u) : use_(u) {}
    Call(Call&& o) noexcept : use_(o.use_), held_(std::exchange(o.held_, false)) {}
    ~Call() {
      if (held_) use_.inCall_ = false;
    }

   private:
    friend class Use;  // marks the call begun
    Use& use_;
    bool held_ = false;
  };

  // Begins calls; fails when the caller's context or the session ended.
  base::Result<Call> begin();

  // In a call: one request and its reply. behind: the slot a write hands over (see endTurn),
  // given back here when the write failed.
  base::Result<Reply> exchange(const wire::Fields& request,
                               std::optional<std::uint32_t> behind = std::nullopt);

  // In a call: one request whose reply comes in parts (a listing), each handed to part until
  // it says no more come; a part that gives up ends the session (see abandon).
  base::Status exchangeParts(const wire::Fields& request, const std::function<bool(Reply&&)>& part);

  // In a call: the error of a failed call, err its errno. The caller's own end says why
  // when it stopped the session; a request without an answer within the i/o limit ends it.
  base::Error failed(int err);

  // In a call: a slot for a read, waited for while the caller's context lives.
  base::Result<std::uint32_t> takeSlot();

  // In a call: a reply given up part-way ends the session, why the failure.
  base::Error abandon(const base::Error& why) {
    conn_->stop();
    return why;
  }

  Conn& conn() const { return *conn_; }

 private:
  // Fails when the session ended.
  base::Status live() const {
    if (!conn_->stopped()) return {};
    return std::unexpected(ended());
  }

  // The helper's socket failed: the caller's end, a stop, the helper's end on its own or its
  // silence past the parent's bound; the session is over in each case.
  base::Error broken(const base::Error& why);

  base::Error ended() const;

  // Sends request and waits for its reply's turn.
  base::Status sendForTurn(const wire::Fields& request);

  // In the request's turn: its reply, or the next part of it.
  base::Result<Reply> receive();

  std::shared_ptr<Conn> conn_;
  base::Context ctx_;
  std::atomic<bool> inCall_{false};
  base::DoneRegistration watch_;  // destroyed first: its callback uses the members above
};

// A request of op, its fields to follow.
wire::Fields request(wire::Op op);

}  // namespace varnel::protocol::smb
