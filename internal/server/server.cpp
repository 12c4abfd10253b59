#include "internal/server/server.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/time_source.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/log/log.hpp"
#include "internal/scheduler/scheduler.hpp"
#include "internal/server/handler_env.hpp"
#include "internal/server/handlers_bandwidth.hpp"
#include "internal/server/middleware/csrf.hpp"
#include "internal/server/middleware/security.hpp"
#include "internal/server/middleware/session.hpp"
#include "internal/transfer/engine/engine.hpp"
#include "internal/transfer/errors.hpp"
#include "internal/transfer/job_codes.hpp"
#include "internal/update/checker.hpp"
#include "internal/update/manifest.hpp"
#include "internal/workflow/executor.hpp"
#include "internal/workflow/registry.hpp"
#include "internal/workflow/run_store.hpp"

namespace varnel::server {

namespace {

const base::SysTime kProcessStart = base::systemNow();

constexpr std::chrono::seconds kDefaultSessionLifetime = std::chrono::hours(24);

// A lifetime under a second (zero, negative) would end every session as it begins, so that
// sign-in led back to itself: it counts as a text that is no duration.
std::chrono::seconds sessionLifetimeOf(const config::Config& cfg) {
  auto parsed = base::parseDuration(cfg.Security.SessionLifetime);
  auto lifetime =
      parsed ? std::chrono::duration_cast<std::chrono::seconds>(*parsed) : std::chrono::seconds(0);
  if (lifetime <= std::chrono::seconds(0)) {
    log::warn()
        .str("value", cfg.Security.SessionLifetime)
        .msg("Invalid session_lifetime, defaulting to 24h");
    return kDefaultSessionLifetime;
  }
  return lifetime;
}

std::optional<std::int64_t> storedInt(const database::queries::Queries& q, std::string_view key) {
  auto value = q.GetSetting(base::Context::background(), key);
  if (!value) return std::nullopt;  // a read failure counts as a missing row
  auto n = base::parseDecimal(*value);
  return n ? std::optional(*n) : std::nullopt;
}

constexpr std::string_view kInterruptedMessage =
    "Interrupted: the server stopped while the job ran";

// Runs fn with the connection waiting up to `wait` for another process's lock, then sets the
// connection's own busy time-out again.
base::Status withBusyTimeout(database::Db& db, std::chrono::milliseconds wait,
                             const std::function<base::Status()>& fn) {
  const auto& ctx = base::Context::background();
  std::int64_t before = 0;
  VN_TRY(db.queryOne(ctx, "PRAGMA busy_timeout", {}, [&](const database::Row& row) {
    before = row.getInt(0);
    return base::Status{};
  }));
  VN_TRY(db.exec(ctx, fmt::format("PRAGMA busy_timeout = {}", wait.count())));
  auto done = fn();
  auto restored = db.exec(ctx, fmt::format("PRAGMA busy_timeout = {}", before));
  if (!done) return done;
  if (!restored) return std::unexpected(restored.error());
  return {};
}

// Ends, in one transaction, the jobs, their rows mid-copy and the workflow runs that a stopped
// process left unfinished: no task of this process will ever end them.
base::Status failInterrupted(database::Db& db, const database::queries::Queries& queries) {
  auto ctx = base::Context::background();
  auto tx = db.begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  auto q = queries.WithTx(**tx);
  auto files = q.FailInterruptedJobFiles(ctx, kInterruptedMessage);
  if (!files) return std::unexpected(files.error());
  auto jobs =
      q.FailInterruptedJobs(ctx, {transfer::kCodeInterrupted, std::string(kInterruptedMessage)});
  if (!jobs) return std::unexpected(jobs.error());
  auto runs = workflow::FailInterruptedRuns(**tx, ctx, kInterruptedMessage);
  if (!runs) return std::unexpected(runs.error());
  VN_TRY((*tx)->commit());
  if (*jobs > 0 || *runs > 0)
    log::warn()
        .integer("jobs", *jobs)
        .integer("files", *files)
        .integer("workflow_runs", *runs)
        .msg("Marked work interrupted by the last stop as failed");
  return {};
}

}  // namespace

base::SysTime processStart() {
  return kProcessStart;
}

base::Result<std::unique_ptr<Server>> New(const config::Config& cfg,
                                          std::shared_ptr<database::Db> db,
                                          const StartOptions& start) {
  std::unique_ptr<Server> s(new Server());
  s->cfg_ = cfg;
  s->db_ = db;

  // 1. Templates, re-parsed on every render at the debug level.
  RenderFunctions functions;
  functions.classifyFileError = [](std::string_view m) { return transfer::ClassifyFileError(m); };
  auto renderer = NewRenderer(http::equalsFold(cfg.Logging.Level, "debug"), functions);
  if (!renderer) return std::unexpected(renderer.error().wrap("creating renderer"));
  s->renderer_ = std::move(*renderer);

  // 2-5. Connectors, sessions, queries, router, bus.
  s->registry_ = protocol::Registry::NewRegistry(cfg.Transfer.TempDir);
  s->sessionLifetime_ = sessionLifetimeOf(cfg);
  s->authService_ = std::make_unique<auth::Service>(db, s->sessionLifetime_);
  s->queries_ = std::make_unique<database::queries::Queries>(db);
  s->router_ = std::make_unique<http::Router>();
  s->eventBus_ = std::make_shared<events::Bus>();
  std::tie(s->stopCtx_, s->stop_) = base::withCancel(base::Context::background());

  // 7. The credential key; after it only the marking of interrupted work can fail.
  if (auto st = s->initCredentialKey(); !st)
    return std::unexpected(st.error().wrap("initializing encryption key"));

  // Before anything can start a job or a run: serving the stale rows as running would leave
  // them so until the next start.
  if (auto st = s->reconcileInterrupted(start.interruptedLockWait); !st)
    return std::unexpected(st.error().wrap("marking interrupted work"));

  // 8. The engine and its bandwidth manager share the server's transfer settings.
  s->engine_ = transfer::NewEngine(db, database::queries::New(db), s->registry_, s->eventBus_,
                                   &s->cfg_.Transfer, s->credentialKey_);
  // 9. The scheduler is made here but started only once the settings it reads are in place
  // and the workflow runner is attached, so its first tick never races them.
  s->scheduler_ = scheduler::New(db, s->engine_);
  // 10-12.
  s->loadPrioritySettings();
  s->loadBandwidthSchedules();
  s->engine_->StartScheduleChecker();
  // 13. Workflows, then the scheduler's start.
  s->wfRegistry_ = workflow::NewRegistry(workflow::Deps{db, s->engine_});
  s->wfExecutor_ = workflow::NewExecutor(db, s->wfRegistry_);
  s->scheduler_->SetWorkflowRunner(s->wfExecutor_);
  s->scheduler_->Start();

  // 14.
  s->setupRoutes();
  // 15.
  s->updateChecker_ = update::NewChecker(config::Version, std::string(update::kManifestURL));
  s->updateChecker_->Start();

  // 16. The listener binds server.host, not every interface.
  http::ServerOptions options;
  options.host = cfg.Server.Host;
  options.port = cfg.Server.Port;
  options.tls = cfg.Server.TLS;
  options.certFile = cfg.Server.CertFile;
  options.keyFile = cfg.Server.KeyFile;
  s->httpServer_ = std::make_unique<http::Server>(options, *s->router_);
  return s;
}

Server::~Server() {
  if (lockFd_ >= 0) ::close(lockFd_);
}

bool Server::lockDatabase() {
  const std::string& path = db_->path();
  if (path.empty() || path == ":memory:") return true;
  int fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return true;  // no lock to be had: as when nobody else holds it
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  lockFd_ = fd;
  return true;
}

base::Status Server::reconcileInterrupted(std::chrono::milliseconds lockWait) {
  // A second server on the same database must not end the first one's live jobs.
  if (!lockDatabase()) {
    log::warn()
        .str("path", db_->path())
        .msg("Another server uses this database; its unfinished jobs are left as they are");
    return {};
  }
  return withBusyTimeout(*db_, lockWait, [&] { return failInterrupted(*db_, *queries_); });
}

void Server::cancelRunningJobs() {
  if (!engine_) return;
  if (auto n = engine_->CancelAllJobs(); n > 0)
    log::info().uinteger("jobs", n).msg("Cancelled running jobs for shutdown");
}

base::Status Server::initCredentialKey() {
  auto stored =
      queries_->GetSetting(base::Context::background(), database::queries::kCredentialKeySetting);
  if (stored && !stored->empty()) {
    credentialKey_ = *stored;
    log::info().msg("Loaded encryption key from settings");
    return {};
  }
  // Only a missing row or an empty value makes a key: an existing key is never replaced.
  if (!stored && !stored.error().is(base::ErrorKind::NoRows))
    return std::unexpected(stored.error());
  auto key = crypto::GenerateKey();
  if (!key) return std::unexpected(key.error().wrap("generating encryption key"));
  if (auto st =
          queries_->UpsertSetting(base::Context::background(),
                                  {std::string(database::queries::kCredentialKeySetting), *key});
      !st)
    return std::unexpected(st.error().wrap("storing encryption key"));
  credentialKey_ = *key;
  log::info().msg("Generated and stored new encryption key");
  return {};
}

void Server::loadPrioritySettings() {
  if (auto ratio = storedInt(*queries_, "priority_ratio"); ratio && *ratio >= 60 && *ratio <= 100)
    cfg_.Transfer.PriorityRatio = static_cast<int>(*ratio);
  if (auto cap = storedInt(*queries_, "max_bandwidth_mbps"); cap && *cap >= 0)
    cfg_.Transfer.MaxBandwidthMBps = *cap;
  log::info()
      .integer("ratio", cfg_.Transfer.PriorityRatio)
      .integer("max_bw_mbps", cfg_.Transfer.MaxBandwidthMBps)
      .msg("Loaded priority settings");
}

void Server::loadBandwidthSchedules() {
  server::loadBandwidthSchedules(*queries_, *engine_);
}

base::Status Server::Start() {
  const char* what = cfg_.Server.TLS ? "Starting HTTPS server" : "Starting HTTP server";
  log::info().str("addr", httpServer_->address()).msg(what);
  return httpServer_->listenAndServe();
}

base::Status Server::Shutdown(const base::Context& ctx) {
  if (shutDown_.exchange(true)) return {};
  // Running jobs, whoever started them, end CANCELLED before anything below can wait on them.
  cancelRunningJobs();
  // Work joined to the stop context (the resume action) ends first, so nothing below waits
  // on it.
  stop_();
  if (updateChecker_) updateChecker_->Stop();
  if (scheduler_) scheduler_->Stop();
  if (engine_) engine_->StopScheduleChecker();
  registry_->CloseAll();
  return httpServer_->shutdown(ctx);
}

Server::Joined Server::joinStop(const base::Context& parent) const {
  auto [ctx, cancel] = base::withCancel(parent);
  return Joined{ctx, stopCtx_.onDone([cancel = cancel] { cancel(); })};
}

int Server::boundPort() const {
  return httpServer_->port();
}

void Server::renderPage(http::Response& response, int status, std::string_view page,
                        const nlohmann::json& data) const {
  renderer_->Render(response, status, page, data);
}

namespace {

template <typename Json>
void writeJson(http::Response& response, int status, const Json& value) {
  response.headers.set("Content-Type", "application/json");
  response.status = status;
  try {
    response.setBody(base::encodeJson(value));
  } catch (const std::exception& e) {
    log::error().str("error", e.what()).msg("Failed to encode JSON response");
  }
}

}  // namespace

void Server::jsonResp(http::Response& response, int status, const nlohmann::json& value) {
  writeJson(response, status, value);
}

void Server::jsonResp(http::Response& response, int status, const nlohmann::ordered_json& value) {
  writeJson(response, status, value);
}

void Server::auditLog(const http::Request& request, const std::string& resource,
                      const std::string& resourceID, const std::string& entityName,
                      const std::string& action, const std::string& detail) const {
  database::queries::InsertAuditLogParams p;
  if (const auto* session = middleware::GetSession(request)) {
    p.UserID = session->UserID;
    p.Username = session->Username;
    p.IpAddress = session->IPAddress;
  }
  // The address recorded at login wins; without one, the request's own.
  if (p.IpAddress.empty()) p.IpAddress = middleware::clientAddress(request);
  p.Action = action;
  p.Resource = resource;
  p.ResourceID = resourceID;
  p.EntityName = entityName;
  p.Detail = detail;
  if (auto st = queries_->InsertAuditLog(request.ctx, p); !st)
    log::error()
        .err(st.error())
        .str("action", action)
        .str("resource", resource)
        .msg("audit log write failed");
}

}  // namespace varnel::server
