/*
 * Builds the HandlerEnv that page handlers receive in place of the Server itself, and the data
 * their pages start from. Shared services and settings are copied in as values or pointers, while
 * rendering, auditing, shutdown and session checks become lambdas that call back into the server.
 * Those lambdas hold a reference, so the server must outlive each env and everything that copies
 * it.
 */
#include "internal/server/handler_env.hpp"

#include "internal/server/middleware/csrf.hpp"
#include "internal/server/middleware/session.hpp"
#include "internal/server/server.hpp"
#include "internal/update/checker.hpp"

// The server's side of the page families wired through HandlerEnv.
namespace varnel::server {

HandlerEnv handlerEnv(Server& server) {
  // Designated initializers must follow the declaration order in HandlerEnv, so a new member goes
  // in at the matching place. The clock and the keep-alive interval are not named here and keep
  // their defaults.
  return HandlerEnv{
      .config = &server.cfg(),
      .auth = &server.authService(),
      .sessionLifetime = server.sessionLifetime(),
      .started = processStart(),
      .db = server.db(),
      .queries = server.queries(),
      .registry = server.registry(),
      .bus = server.eventBus(),
      .credentialKey = server.credentialKey(),
      .renderPage = [&server](
                        http::Response& w, int status, std::string_view page,
                        const nlohmann::json& data) { server.renderPage(w, status, page, data); },
      .jsonResp = [](http::Response& w, int status,
                     const nlohmann::json& value) { Server::jsonResp(w, status, value); },
      .jsonOrdered =
          [](http::Response& w, int status, const nlohmann::ordered_json& value) {
            Server::jsonResp(w, status, value);
          },
      .auditLog =
          [&server](const http::Request& r, const AuditEntry& e) {
            server.auditLog(r, e.resource, e.resourceId, e.entityName, e.action, e.detail);
          },
      .engine = server.engine(),
      .joinStop =
          [&server](const base::Context& parent) {
            Server::Joined joined = server.joinStop(parent);
            // Both halves move together, so the caller receives the registration that keeps the
            // joined context tied to its sources.
            return HandlerEnv::Joined{std::move(joined.ctx), std::move(joined.registration)};
          },
      .watchSession =
          [&server](const http::Request& r, std::function<void()> onEnd) {
            const auth::Session* session = middleware::GetSession(r);
            // Without a session there is nothing to watch: the caller gets an empty registration
            // and onEnd is dropped uncalled.
            if (!session) return auth::SessionEnds::Registration{};
            return server.authService().sessionEnds().watch(session->ID, session->UserID,
                                                            std::move(onEnd));
          },
      .sessionLive =
          [&server](const http::Request& r) {
            const auth::Session* session = middleware::GetSession(r);
            // The service is asked again on each call, since the session attached to the request
            // may have ended while a stream was open.
            return session != nullptr && server.authService().validate(session->ID).has_value();
          },
      .wfRegistry = server.wfRegistry(),
      .wfExecutor = server.wfExecutor(),
      .updateStatus = [&server] { return server.updateChecker().GetStatus(); },
      .checkUpdate = [&server] { return server.updateChecker().Check(); },
  };
}

nlohmann::json pageData(const http::Request& request, std::string_view active) {
  nlohmann::json data = nlohmann::json::object();
  data["CSRFToken"] = middleware::GetToken(request);
  // With an empty name the key is left out altogether, not set to an empty text.
  if (!active.empty()) data["Active"] = std::string(active);
  return data;
}

}  // namespace varnel::server
