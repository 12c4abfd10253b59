/*
 * Passes events from publishers to subscribers, each with a bounded queue of its own, and turns an
 * event into JSON text. Publish offers the event to every queue under the bus's shared lock, while
 * receive blocks on its own queue only. Where both locks are held, the bus's is taken before the
 * queue's; keep that order.
 */
#include "internal/events/events.hpp"

#include <chrono>
#include <stop_token>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/json.hpp"
#include "internal/base/time_source.hpp"

namespace varnel::events {

void to_json(nlohmann::ordered_json& j, const Event& e) {
  j = nlohmann::ordered_json::object();
  j["type"] = e.Type;
  j["message"] = e.Message;
  if (!e.Data.empty()) {
    auto& data = j["data"] = nlohmann::ordered_json::object();
    for (const auto& [key, value] : e.Data)
      std::visit([&](const auto& v) { data[key] = v; }, value);
  }
  j["time"] = base::formatRFC3339Nano(e.Time);
}

std::string encode(const Event& e) {
  nlohmann::ordered_json j;
  to_json(j, e);
  return base::encodeJsonCompact(j);
}

std::optional<Event> Queue::receive(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, ctx.stopToken(), [&] { return !events_.empty() || closed_; });
  // A queued event wins over both the close and an ended ctx, so a closed queue is drained first.
  if (events_.empty()) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

bool Queue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool Queue::tryPush(const Event& e) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || events_.size() >= kQueueSize) return false;
    events_.push_back(e);
  }
  cv_.notify_one();
  return true;
}

void Queue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

Bus::Subscription Bus::Subscribe() {
  std::unique_lock lock(mu_);
  std::string id = fmt::format("sub_{}", ++nextID_);
  auto queue = std::make_shared<Queue>();
  subscribers_.emplace(id, queue);
  return {id, queue};
}

void Bus::Unsubscribe(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = subscribers_.find(id);
  if (it == subscribers_.end()) return;
  // Closing wakes a blocked receiver; its shared_ptr keeps the queue alive past the erase.
  it->second->close();
  subscribers_.erase(it);
}

void Bus::Publish(Event event) {
  std::shared_lock lock(mu_);
  // Stamped once, before the loop, so that all subscribers see the same time.
  if (event.Time == base::SysTime{}) event.Time = base::systemNow();
  for (const auto& [id, queue] : subscribers_)
    queue->tryPush(event);
}

}  // namespace varnel::events
