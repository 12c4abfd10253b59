#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/gostyle.hpp"
#include "internal/database/queries/queries.hpp"
#include "internal/events/events.hpp"
#include "internal/http/request.hpp"
#include "internal/http/response.hpp"
#include "internal/protocol/registry.hpp"
#include "internal/server/json_error.hpp"

namespace varnel::server {

// One audit row as a handler describes it; who and from where come from the request.
struct AuditEntry {
  std::string resource;
  std::string resourceId;
  std::string entityName;
  std::string action;
  std::string detail;
};

// What the connection and transfer-pair handlers use of the server, so they can be driven
// without the rest of it.
struct HandlerEnv {
  database::queries::Queries queries{nullptr};
  std::shared_ptr<protocol::Registry> registry;
  std::shared_ptr<events::Bus> bus;
  std::string encKey;
  std::function<void(http::Response&, int status, std::string_view page, const nlohmann::json&)>
      renderPage;
  std::function<void(http::Response&, int status, const nlohmann::json&)> jsonResp;
  std::function<void(const http::Request&, const AuditEntry&)> auditLog;
};

class Server;
HandlerEnv handlerEnv(Server& server);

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
