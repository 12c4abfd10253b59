/*
 * Keeps a table of callbacks by token and user id, and runs those that match when a session or a
 * user's sessions end. The table is shared with each Registration, so a Registration can still
 * erase its entry after the SessionEnds object is gone.
 */
#include "internal/auth/session_ends.hpp"

#include <vector>

namespace varnel::auth {

struct SessionEnds::Registration::State {
  struct Entry {
    std::string token;
    std::string userId;
    std::function<void()> onEnd;
  };
  std::mutex mu;
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, Entry> entries;
};

SessionEnds::SessionEnds() : state_(std::make_shared<Registration::State>()) {}

SessionEnds::Registration::~Registration() {
  // A default-built or moved-from registration has no state and nothing to erase.
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->entries.erase(id_);
}

SessionEnds::Registration SessionEnds::watch(const std::string& token, const std::string& userId,
                                             std::function<void()> onEnd) {
  std::lock_guard lock(state_->mu);
  std::uint64_t id = state_->nextId++;
  state_->entries.emplace(id, Registration::State::Entry{token, userId, std::move(onEnd)});
  return Registration(state_, id);
}

template <typename Match>
void SessionEnds::end(Match match) {
  // Matching entries leave the table under the lock, so each callback runs at most once. They are
  // called after the lock is released; a callback that drops its own registration would otherwise
  // lock the same mutex twice.
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(state_->mu);
    for (auto it = state_->entries.begin(); it != state_->entries.end();) {
      if (!match(it->second)) {
        ++it;
        continue;
      }
      due.push_back(std::move(it->second.onEnd));
      it = state_->entries.erase(it);
    }
  }
  for (auto& fn : due)
    fn();
}

void SessionEnds::sessionEnded(const std::string& token) {
  end([&](const Registration::State::Entry& e) { return e.token == token; });
}

void SessionEnds::userSessionsEnded(const std::string& userId) {
  end([&](const Registration::State::Entry& e) { return e.userId == userId; });
}

}  // namespace varnel::auth
