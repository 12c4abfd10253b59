#pragma once

// In-process publish/subscribe of short notices for the live event stream. Publishing never
// waits: a subscriber whose queue is full misses the event.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.hpp"
#include "internal/base/timefmt.hpp"

namespace varnel::events {

using EventType = std::string;

inline constexpr const char* kEventJobStarted = "job_started";
inline constexpr const char* kEventJobCompleted = "job_completed";
inline constexpr const char* kEventJobFailed = "job_failed";
inline constexpr const char* kEventJobPrioritized = "job_prioritized";
inline constexpr const char* kEventStatsUpdated = "stats_updated";
inline constexpr const char* kEventConnectionTested = "connection_tested";

using DataValue = std::variant<std::string, bool, std::int64_t>;
using EventData = std::map<std::string, DataValue>;

struct Event {
  EventType Type;
  std::string Message;
  EventData Data;
  base::SysTime Time{};  // the zero time: stamped by Publish
};

// {"type", "message", "data" (left out when empty), "time" (RFC 3339, nanoseconds, local
// offset)}.
void to_json(nlohmann::ordered_json& j, const Event& e);
// The compact JSON text of an event, as the event stream sends it.
std::string encode(const Event& e);

inline constexpr std::size_t kQueueSize = 64;

// The receiving end of one subscription.
class Queue {
 public:
  // The next event; nullopt once the subscription has ended and the queue is drained, or
  // when ctx ends first.
  std::optional<Event> receive(const base::Context& ctx);
  bool closed() const;

 private:
  friend class Bus;
  bool tryPush(const Event& e);
  void close();

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Event> events_;
  bool closed_ = false;
};

class Bus {
 public:
  struct Subscription {
    std::string id;
    std::shared_ptr<Queue> queue;
  };

  // Ids run "sub_1", "sub_2", ... and are never reused.
  Subscription Subscribe();
  // Ends the subscription; an unknown or ended id does nothing.
  void Unsubscribe(const std::string& id);
  // Hands a copy to every subscriber with room; stamps a zero Time with now.
  void Publish(Event event);

 private:
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Queue>> subscribers_;
  std::uint64_t nextID_ = 0;
};

}  // namespace varnel::events
