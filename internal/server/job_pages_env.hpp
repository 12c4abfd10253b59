#pragma once

#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/auth/session_ends.hpp"
#include "internal/base/context.hpp"
#include "internal/database/queries/queries.hpp"
#include "internal/events/events.hpp"
#include "internal/http/request.hpp"
#include "internal/http/response.hpp"

namespace varnel::transfer {
class Engine;
}

namespace varnel::server {

class Server;

// What the job and dashboard handlers use of the server, so they can be driven without the
// rest of it.
struct JobPagesEnv {
  database::queries::Queries queries{nullptr};
  std::shared_ptr<transfer::Engine> engine;
  std::shared_ptr<events::Bus> bus;
  std::function<void(http::Response&, int status, std::string_view page, const nlohmann::json&)>
      renderPage;
  std::function<void(http::Response&, int status, const nlohmann::json&)> jsonResp;
  // A context that ends with the given one or when the server begins to shut down; the
  // registration must outlive the context's use.
  struct Joined {
    base::Context ctx;
    base::DoneRegistration registration;
  };
  std::function<Joined(const base::Context&)> joinStop;
  // Between two keep-alive comments of an event stream.
  std::chrono::milliseconds keepAlive = std::chrono::seconds(30);
  // An event stream ends with its session: at once through the watch (logout, password
  // change), and at a keep-alive when the session no longer lives (expiry). Unset: neither.
  std::function<auth::SessionEnds::Registration(const http::Request&, std::function<void()>)>
      watchSession;
  std::function<bool(const http::Request&)> sessionLive;
};

JobPagesEnv jobPagesEnv(Server& server);

// What a running job has copied by now as the engine counts it (the stored done bytes trail
// behind by up to a tenth of the job's files); none unless the row says RUNNING and the
// engine runs the job.
std::optional<std::int64_t> runningJobBytes(const JobPagesEnv& env, const std::string& jobID,
                                            std::string_view state);

// A decimal whole number of a query ("+" allowed, as a typed reader takes it); 0 when absent
// or unparsable, which every pager reads as "use the default".
inline std::int64_t queryNumber(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return 0;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

}  // namespace varnel::server
