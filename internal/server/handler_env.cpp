#include "internal/server/handler_env.hpp"

#include "internal/server/handlers_connections.hpp"
#include "internal/server/handlers_pairs.hpp"
#include "internal/server/server.hpp"

// The server's side of the connection and transfer-pair handlers.
namespace varnel::server {

HandlerEnv handlerEnv(Server& server) {
  return HandlerEnv{
      .queries = server.queries(),
      .registry = server.registry(),
      .bus = server.eventBus(),
      .encKey = server.encKey(),
      .renderPage = [&server](
                        http::Response& w, int status, std::string_view page,
                        const nlohmann::json& data) { server.renderPage(w, status, page, data); },
      .jsonResp = [](http::Response& w, int status,
                     const nlohmann::json& value) { Server::jsonResp(w, status, value); },
      .auditLog =
          [&server](const http::Request& r, const AuditEntry& e) {
            server.auditLog(r, e.resource, e.resourceId, e.entityName, e.action, e.detail);
          },
  };
}

void addConnectionsRoutes(Server& server, http::Group& signedIn) {
  addConnectionsRoutes(handlerEnv(server), signedIn);
}

void addPairsRoutes(Server& server, http::Group& signedIn) {
  addPairsRoutes(handlerEnv(server), signedIn);
}

}  // namespace varnel::server
