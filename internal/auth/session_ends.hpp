#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace varnel::auth {

// Tells whoever holds something open for a session (an event stream) that the session has
// ended: at once on logout and on a password change.
class SessionEnds {
 public:
  SessionEnds();

  // Undoes a watch when destroyed; the callback never runs after that.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept = default;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class SessionEnds;
    struct State;
    Registration(std::shared_ptr<State> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  // Calls onEnd once when the session of that token, or every session of that user, ends.
  // onEnd must not block.
  [[nodiscard]] Registration watch(const std::string& token, const std::string& userId,
                                   std::function<void()> onEnd);
  void sessionEnded(const std::string& token);
  void userSessionsEnded(const std::string& userId);

 private:
  template <typename Match>
  void end(Match match);
  std::shared_ptr<Registration::State> state_;
};

}  // namespace varnel::auth
