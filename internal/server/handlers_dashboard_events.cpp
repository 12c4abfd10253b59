#include "internal/http/sse.hpp"
#include "internal/log/log.hpp"
#include "internal/server/handlers_dashboard.hpp"

namespace varnel::server {

namespace {

// Drops the subscription on every way out of the stream.
struct SubscriptionGuard {
  events::Bus& bus;
  events::Bus::Subscription sub;
  ~SubscriptionGuard() { bus.Unsubscribe(sub.id); }
};

}  // namespace

void handleSSE(const HandlerEnv& env, http::Request& req, http::Response& resp) {
  auto stream = http::EventStream::open(resp);
  if (!stream) return http::writeError(resp, 500, "SSE not supported");
  SubscriptionGuard guard{*env.bus, env.bus->Subscribe()};
  const std::string& sub = guard.sub.id;
  log::debug().str("sub", sub).msg("SSE client connected");

  // The stream also ends with its session.
  auto [streamCtx, endStream] = base::withCancel(req.ctx);
  auto sessionWatch = env.watchSession ? env.watchSession(req, [endStream] { endStream(); })
                                       : auth::SessionEnds::Registration{};
  auto sessionEnded = [&] { log::debug().str("sub", sub).msg("SSE session ended"); };

  // Write failures are not checked: a client that went away cancels the request's context.
  (void)stream->comment("connected");
  // The keep-alive runs from the stream's start and is not reset by events.
  auto nextTick = base::Clock::now() + env.keepAlive;
  for (;;) {
    auto [wait, cancelWait] = base::withDeadline(streamCtx, nextTick);
    auto event = guard.sub.queue->receive(wait);
    cancelWait();
    if (event) {
      (void)stream->event(event->Type, events::encode(*event));
      continue;
    }
    if (req.ctx.done()) {
      log::debug().str("sub", sub).msg("SSE client disconnected");
      return;
    }
    if (streamCtx.done()) return sessionEnded();
    if (guard.sub.queue->closed()) return;
    if (env.sessionLive && !env.sessionLive(req)) return sessionEnded();
    (void)stream->comment("keepalive");
    nextTick += env.keepAlive;
  }
}

}  // namespace varnel::server
