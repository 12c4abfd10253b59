#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/auth/session_ends.hpp"
#include "internal/base/context.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/time_source.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/database/db.hpp"
#include "internal/database/queries/queries.hpp"
#include "internal/events/events.hpp"
#include "internal/http/request.hpp"
#include "internal/http/response.hpp"
#include "internal/http/router.hpp"
#include "internal/protocol/registry.hpp"
#include "internal/server/json_error.hpp"
#include "internal/update/status.hpp"

namespace varnel::auth {
class Service;
}
namespace varnel::config {
struct Config;
}
namespace varnel::transfer {
class Engine;
}
namespace varnel::workflow {
class Registry;
class Executor;
}  // namespace varnel::workflow

namespace varnel::server {

// One audit row as a handler describes it; who and from where come from the request.
struct AuditEntry {
  std::string resource;
  std::string resourceId;
  std::string entityName;
  std::string action;
  std::string detail;
};

// What the page families use of the server, so their handlers can be driven without the rest
// of it. A family takes the members it needs; a test sets only those.
struct HandlerEnv {
  // The server's configuration and its sign-in service, both read live: the server outlives
  // its routes.
  const config::Config* config{};
  auth::Service* auth{};
  std::chrono::seconds sessionLifetime{};
  // When the program started: the settings page shows the uptime.
  base::SysTime started{};
  // The wall clock of the pages: the uptime, the analytics periods, a backup's stamp.
  base::NowFn now = base::systemNow;
  // The database itself, for the statements that are built per request and the backups.
  std::shared_ptr<database::Db> db{};
  database::queries::Queries queries{nullptr};
  std::shared_ptr<protocol::Registry> registry{};
  std::shared_ptr<events::Bus> bus{};
  std::string credentialKey{};
  std::function<void(http::Response&, int status, std::string_view page, const nlohmann::json&)>
      renderPage{};
  std::function<void(http::Response&, int status, const nlohmann::json&)> jsonResp{};
  // For answers whose keys go out in the order they were set.
  std::function<void(http::Response&, int status, const nlohmann::ordered_json&)> jsonOrdered{};
  std::function<void(const http::Request&, const AuditEntry&)> auditLog{};
  // The job engine: runs, cancels, priorities and the live byte counts.
  std::shared_ptr<transfer::Engine> engine{};
  // A context that ends with the given one or when the server begins to shut down; the
  // registration must outlive the context's use.
  struct Joined {
    base::Context ctx;
    base::DoneRegistration registration;
  };
  std::function<Joined(const base::Context&)> joinStop{};
  // Between two keep-alive comments of an event stream.
  std::chrono::milliseconds keepAlive = std::chrono::seconds(30);
  // An event stream ends with its session: at once through the watch (logout, password
  // change), and at a keep-alive when the session no longer lives (expiry). Unset: neither.
  std::function<auth::SessionEnds::Registration(const http::Request&, std::function<void()>)>
      watchSession{};
  std::function<bool(const http::Request&)> sessionLive{};
  // The workflow node types, and the executor that runs and cancels workflow runs.
  std::shared_ptr<workflow::Registry> wfRegistry{};
  std::shared_ptr<workflow::Executor> wfExecutor{};
  // The update check: the last known state, and a check run now.
  std::function<update::CheckStatus()> updateStatus{};
  std::function<update::CheckStatus()> checkUpdate{};
};

class Server;
// The env of the running server, every member set.
HandlerEnv handlerEnv(Server& server);

// The route handler for a family's function fn(env, request, response); a family's routes
// share one copy of its env.
template <void (*Fn)(const HandlerEnv&, http::Request&, http::Response&)>
http::Handler bindEnv(const std::shared_ptr<const HandlerEnv>& env) {
  return [env](http::Request& req, http::Response& res) { Fn(*env, req, res); };
}

// The data every signed-in page starts from: CSRFToken and, unless empty, Active.
nlohmann::json pageData(const http::Request& request, std::string_view active);

// Publishes a notice for the live event stream.
inline void publish(events::Bus& bus, std::string type, std::string message,
                    events::EventData data = {}) {
  events::Event e;
  e.Type = std::move(type);
  e.Message = std::move(message);
  e.Data = std::move(data);
  bus.Publish(std::move(e));
}

// A form field with the blanks around it removed.
inline std::string trimmed(const http::Request& r, std::string_view field) {
  return std::string(base::trimSpace(r.formValue(field)));
}

}  // namespace varnel::server
