/*
 * Builds the route table that decides which filters and which handler a request meets. Filters for
 * every request go on the root router first, followed by static files and the health check; two
 * groups then add filters of their own. Requests in publicGroup are rate limited and may be
 * redirected on first run, while those in signedIn need a session. The handler families add their
 * routes to the groups they are handed, all from one environment made from the server.
 */
#include <nlohmann/json.hpp>

#include "internal/http/filters.hpp"
#include "internal/http/static_files.hpp"
#include "internal/server/handlers_analytics.hpp"
#include "internal/server/handlers_audit.hpp"
#include "internal/server/handlers_auth.hpp"
#include "internal/server/handlers_bandwidth.hpp"
#include "internal/server/handlers_browse.hpp"
#include "internal/server/handlers_connections.hpp"
#include "internal/server/handlers_dashboard.hpp"
#include "internal/server/handlers_jobs.hpp"
#include "internal/server/handlers_pairs.hpp"
#include "internal/server/handlers_settings.hpp"
#include "internal/server/handlers_system.hpp"
#include "internal/server/handlers_workflows.hpp"
#include "internal/server/middleware/csrf.hpp"
#include "internal/server/middleware/ratelimit.hpp"
#include "internal/server/middleware/security.hpp"
#include "internal/server/middleware/session.hpp"
#include "internal/server/server.hpp"
#include "internal/server/static_tree.hpp"

namespace varnel::server {

namespace {

const http::FileServer& staticFiles() {
  static const http::FileServer files(base::embed::staticFiles());
  return files;
}

void handleHealth(http::Request&, http::Response& res) {
  Server::jsonResp(res, 200, nlohmann::ordered_json{{"status", "ok"}});
}

}  // namespace

void Server::setupRoutes() {
  http::Router& r = *router_;
  // Every request. The client address needs no filter of its own: Request::remoteAddr is the
  // connection's peer, and headers naming another address are never read.
  r.use(http::requestId());
  r.use(http::recoverer());
  r.use(middleware::SecurityHeaders());

  // Bound for each listed method, so the file handler and not the router answers, say, a POST to a
  // static path.
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"})
    r.handle(method, "/static/*", staticFiles().handler());

  http::Group publicGroup = r.group();
  publicGroup.use(middleware::CSRF());
  publicGroup.use(middleware::RateLimit(cfg_.Security.RateLimitPerMin));
  publicGroup.use(middleware::FirstRunRedirect(db_));

  // On the root router, outside both groups: a probe needs no session and is not rate limited.
  r.get("/api/health", handleHealth);

  http::Group signedIn = r.group();
  signedIn.use(middleware::CSRF());
  // After CSRF, so a POST without a token gets 403 even when nobody is signed in.
  signedIn.use(middleware::RequireAuth(db_));
  signedIn.get("/",
               [](http::Request&, http::Response& res) { http::redirect(res, "/dashboard", 303); });

  // One call per handler family, all from one env.
  const HandlerEnv env = handlerEnv(*this);
  // The one family handed both groups.
  addAuthRoutes(env, publicGroup, signedIn);
  addAuditRoutes(env, signedIn);
  addConnectionsRoutes(env, signedIn);
  addPairsRoutes(env, signedIn);
  addJobsRoutes(env, signedIn);
  addDashboardRoutes(env, signedIn);
  addSettingsRoutes(env, signedIn);
  addBandwidthRoutes(env, signedIn);
  addAnalyticsRoutes(env, signedIn);
  addBrowseRoutes(env, signedIn);
  addWorkflowsRoutes(env, signedIn);
  addSystemRoutes(env, signedIn);
}

}  // namespace varnel::server
