#pragma once

// The web server's composition: routes, the page families (handlers_*.cpp), rendering, start
// and stop. Everything below it is wired together here.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "internal/auth/auth.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/config/config.hpp"
#include "internal/database/db.hpp"
#include "internal/database/queries/queries.hpp"
#include "internal/events/events.hpp"
#include "internal/http/router.hpp"
#include "internal/http/server.hpp"
#include "internal/protocol/registry.hpp"
#include "internal/server/render/render.hpp"

namespace varnel::scheduler {
class Scheduler;
}
namespace varnel::transfer {
class Engine;
}
namespace varnel::update {
class Checker;
}
namespace varnel::workflow {
class Registry;
class Executor;
}  // namespace varnel::workflow

namespace varnel::server {

// When the program started (the settings page shows the uptime from it).
base::SysTime processStart();

// What a test may change of the start.
struct StartOptions {
  // How long marking the interrupted work of the last run waits for another process's write
  // lock on the database; past it, the server is not made.
  std::chrono::milliseconds interruptedLockWait = std::chrono::seconds(30);
};

// The composition root: builds every long-lived service once, wires them, registers the
// routes and prepares the HTTP server. Not movable: services hold pointers into it.
class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs the listener until it stops; after Shutdown, "http: Server closed" (kind Closed).
  base::Status Start();
  // Stops the background services, closes the connectors, then the HTTP server gracefully.
  // Returns only the HTTP server's error; a second call does nothing.
  base::Status Shutdown(const base::Context& ctx);

  // For the handler families.
  const config::Config& cfg() const { return cfg_; }
  config::Config& cfg() { return cfg_; }
  const std::shared_ptr<database::Db>& db() const { return db_; }
  const database::queries::Queries& queries() const { return *queries_; }
  Renderer& renderer() const { return *renderer_; }
  const std::shared_ptr<protocol::Registry>& registry() const { return registry_; }
  const std::shared_ptr<events::Bus>& eventBus() const { return eventBus_; }
  const std::shared_ptr<transfer::Engine>& engine() const { return engine_; }
  const std::string& credentialKey() const { return credentialKey_; }
  auth::Service& authService() const { return *authService_; }
  const std::shared_ptr<scheduler::Scheduler>& scheduler() const { return scheduler_; }
  const std::shared_ptr<workflow::Registry>& wfRegistry() const { return wfRegistry_; }
  const std::shared_ptr<workflow::Executor>& wfExecutor() const { return wfExecutor_; }
  std::chrono::seconds sessionLifetime() const { return sessionLifetime_; }
  update::Checker& updateChecker() const { return *updateChecker_; }
  // Cancelled when Shutdown begins: work that runs on a request's task but must not hold up
  // the shutdown (the resume action) joins it with joinStop.
  const base::Context& stopContext() const { return stopCtx_; }
  // A context that ends with parent or with the server's shutdown, whichever comes first.
  // The registration must outlive the use of the context.
  struct Joined {
    base::Context ctx;
    base::DoneRegistration registration;
  };
  Joined joinStop(const base::Context& parent) const;
  // The port the listener is bound to (after Start has bound it; 0 before).
  int boundPort() const;

  // The two ways every handler answers.
  void renderPage(http::Response& response, int status, std::string_view page,
                  const nlohmann::json& data) const;
  static void jsonResp(http::Response& response, int status, const nlohmann::json& value);
  static void jsonResp(http::Response& response, int status, const nlohmann::ordered_json& value);

  // One audit row for the request's user; a failed write is logged, never reported.
  void auditLog(const http::Request& request, const std::string& resource,
                const std::string& resourceID, const std::string& entityName,
                const std::string& action, const std::string& detail) const;

 private:
  friend base::Result<std::unique_ptr<Server>> New(const config::Config& cfg,
                                                   std::shared_ptr<database::Db> db,
                                                   const StartOptions& start);
  Server() = default;

  base::Status initCredentialKey();
  // Takes the database's lock file for the process's life; false when another server holds it.
  bool lockDatabase();
  // Jobs, file rows mid-copy and workflow runs that a stopped process left unfinished become
  // FAILED ("INTERRUPTED"), so they can be resumed, re-run or deleted; waits up to lockWait
  // for another process's write lock, then fails with the database's error.
  base::Status reconcileInterrupted(std::chrono::milliseconds lockWait);
  // The first step of Shutdown.
  void cancelRunningJobs();
  void loadPrioritySettings();
  // The enabled bandwidth schedules become the bandwidth manager's rules.
  void loadBandwidthSchedules();
  void setupRoutes();

  config::Config cfg_;
  std::shared_ptr<database::Db> db_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::Server> httpServer_;
  std::unique_ptr<auth::Service> authService_;
  std::unique_ptr<Renderer> renderer_;
  std::shared_ptr<protocol::Registry> registry_;
  // Held by pointer: Queries cannot be assigned.
  std::unique_ptr<database::queries::Queries> queries_;
  std::string credentialKey_;
  std::chrono::seconds sessionLifetime_{0};
  std::shared_ptr<events::Bus> eventBus_;
  std::shared_ptr<transfer::Engine> engine_;
  std::shared_ptr<scheduler::Scheduler> scheduler_;
  std::shared_ptr<workflow::Registry> wfRegistry_;
  std::shared_ptr<workflow::Executor> wfExecutor_;
  std::unique_ptr<update::Checker> updateChecker_;

  base::Context stopCtx_ = base::Context::background();
  base::CancelFunc stop_;
  std::atomic<bool> shutDown_ = false;
  int lockFd_ = -1;
};

// Builds the server in the fixed order; fails with "creating renderer: %w",
// "initializing encryption key: %w" or "marking interrupted work: %w".
base::Result<std::unique_ptr<Server>> New(const config::Config& cfg,
                                          std::shared_ptr<database::Db> db,
                                          const StartOptions& start = {});

}  // namespace varnel::server
