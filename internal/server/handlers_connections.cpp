/*
 * Serves the connection pages and the JSON calls that test a connection. A posted page form is
 * read into a ConnectionForm, its texts are checked, its secrets sealed and the rest copied into
 * query parameters; a successful write ends in a redirect, while a refused form is drawn again
 * with the posted values. The test calls build a protocol::Endpoint, from the request body or from
 * the stored row, and pass it to the handler that the registry returns for its protocol. The
 * routes share one constant ConnectionHandlers object, so requests leave no state in it.
 */
#include "internal/server/handlers_connections.hpp"

#include <charconv>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "internal/base/random.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/database/queries/connection_fields.hpp"
#include "internal/http/form.hpp"
#include "internal/log/log.hpp"
#include "internal/platform/mkdir.hpp"
#include "internal/protocol/local.hpp"
#include "internal/server/endpoints.hpp"
#include "internal/server/json_body.hpp"
#include "internal/server/middleware/csrf.hpp"

namespace varnel::server {

namespace {

using database::queries::Connection;
using nlohmann::json;

constexpr std::string_view kConnectionsListPage = "connections_list.html";
constexpr std::string_view kConnectionsFormPage = "connections_form.html";

// What the create and update forms post.
struct ConnectionForm {
  // The password, key and passphrase are held here in plain text, as posted, until a Sealer
  // encrypts them. In an update a blank one means that none was typed; update() then decides
  // whether the stored one stays.
  std::string name, protocol, host, basePath, username, password, domain, notes, authMethod, sshKey,
      sshPassphrase;
  std::int64_t port = 0;
  std::int64_t enabled = 0;
};

// Takes the text only when all of it is one decimal number: "22" gives 22, while "", "abc", " 22"
// and "22x" give 0. The end check is what refuses "22x", where from_chars reads 22 without an
// error and stops at the x.
std::int64_t parsePort(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

// The protocol and the secrets are taken exactly as posted, since a space can be part of a
// password; the other texts typed by the user are trimmed. A blank auth_method becomes "password",
// and enabled is 1 only for the value "1", so "on" gives 0.
ConnectionForm readConnectionForm(const http::Request& r) {
  ConnectionForm f;
  f.name = trimmed(r, "name");
  f.protocol = r.formValue("protocol");
  f.host = trimmed(r, "host");
  f.port = parsePort(r.formValue("port"));
  f.basePath = trimmed(r, "base_path");
  f.username = trimmed(r, "username");
  f.password = r.formValue("password");
  f.domain = trimmed(r, "domain");
  f.notes = trimmed(r, "notes");
  f.enabled = r.formValue("enabled") == "1" ? 1 : 0;
  f.authMethod = r.formValue("auth_method");
  if (f.authMethod.empty()) f.authMethod = "password";
  f.sshKey = r.formValue("ssh_key");
  f.sshPassphrase = r.formValue("ssh_passphrase");
  return f;
}

// What the connection's handler would send to its peer, refused before anything is stored.
base::Status checkTexts(const ConnectionForm& f) {
  // The protocol goes along because the rules and the field labels depend on it: a bad username is
  // refused as "Access Key ID" for s3 and is not refused at all for local.
  return database::queries::checkConnectionTexts(
      {f.protocol, f.basePath, f.username, f.password, f.domain});
}

// The plain fields, the same for a new and a changed connection.
template <typename Params>
void copyFields(const ConnectionForm& f, Params& p) {
  // A template because the create and update parameters are separate types with the same field
  // names. The ID and the three secrets are left to the callers, as an update may keep stored
  // secrets.
  p.Name = f.name;
  p.Protocol = f.protocol;
  p.Host = f.host;
  p.Port = f.port;
  p.BasePath = f.basePath;
  p.Username = f.username;
  p.Domain = f.domain;
  p.Notes = f.notes;
  p.Enabled = f.enabled;
  p.AuthMethod = f.authMethod;
  // Saving is what accepts the place the base leads to now.
  p.BaseRealPath = protocol::savedBaseRealPath(f.protocol, f.basePath);
}

// The form's view of a connection: never a secret.
json connView(const std::string& id, const std::string& name, const std::string& protocol,
              const std::string& host, std::int64_t port, const std::string& basePath,
              const std::string& username, const std::string& domain, const std::string& notes,
              std::int64_t enabled, const std::string& authMethod) {
  // A blank protocol is shown as local, so a new form opens with the local fields, while the
  // Protocol entry itself stays blank. The "Is" entries are objects with one key, for example
  // {"sftp": true}, so the page can look up a choice by its name.
  const std::string shown = protocol.empty() ? "local" : protocol;
  return {{"ID", id},
          {"IDPath", http::escapePathSegment(id)},
          {"Name", name},
          {"Protocol", protocol},
          {"Host", host},
          {"Port", port},
          {"PortText", port == 0 ? "" : std::to_string(port)},
          {"BasePath", basePath},
          {"Username", username},
          {"Domain", domain},
          {"Notes", notes},
          {"Enabled", enabled},
          {"EnabledChecked", enabled == 1},
          {"AuthMethod", authMethod},
          {"ProtocolIs", {{shown, true}}},
          {"AuthIs", {{authMethod == "ssh_key" ? "ssh_key" : "password", true}}},
          {"DomainIs", {{domain.empty() ? "plain" : domain, true}}}};
}

json connView(const Connection& c) {
  return connView(c.ID, c.Name, c.Protocol, c.Host, c.Port, c.BasePath, c.Username, c.Domain,
                  c.Notes, c.Enabled, c.AuthMethod);
}

// Used when a post is refused, so the page shows what the user typed. The secrets in the form are
// not passed on and have to be typed again.
json connView(const std::string& id, const ConnectionForm& f) {
  return connView(id, f.name, f.protocol, f.host, f.port, f.basePath, f.username, f.domain, f.notes,
                  f.enabled, f.authMethod);
}

// Gives the base path alone for local, otherwise host, port and path joined by colons with a zero
// port left out: "h:2222:/in", but "dav:/" without a port.
std::string location(const Connection& c) {
  if (c.Protocol == "local") return c.BasePath;
  std::string out = c.Host;
  if (c.Port != 0) out += ":" + std::to_string(c.Port);
  return out + ":" + c.BasePath;
}

json connectionListRow(const Connection& c) {
  return {{"ID", c.ID},
          {"IDPath", http::escapePathSegment(c.ID)},
          {"Name", c.Name},
          {"Notes", c.Notes},
          {"Protocol", c.Protocol},
          {"Location", location(c)},
          {"Enabled", c.Enabled},
          {"IsEnabled", c.Enabled == 1},
          {"TestedAt", c.TestedAt.empty() ? "-" : c.TestedAt}};
}

// Seals each non-empty secret; the failure's log text names the secret.
struct Sealer {
  const std::string& credentialKey;
  // Stays set after the first failure. Later calls then return at once, so a caller can seal all
  // its secrets and look at this one time before storing.
  bool failed = false;
  std::string seal(const std::string& plain, std::string_view what) {
    // A blank secret stays blank and is not encrypted: editForm and fillStoredSecrets take an
    // empty stored text to mean that there is no secret.
    if (failed || plain.empty()) return "";
    auto sealed = crypto::Encrypt(plain, credentialKey);
    if (!sealed) {
      log::error().err(sealed.error()).msg(fmt::format("Failed to encrypt {}", what));
      failed = true;
      return "";
    }
    return *sealed;
  }
};

// Formats the time in the process's time zone. The tm fields count years from 1900 and months from
// 0, so tm_year 124 and tm_mon 0 print as 2024-01.
std::string localTime(base::SysTime now) {
  auto t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

class ConnectionHandlers {
 public:
  explicit ConnectionHandlers(HandlerEnv env) : env_(std::move(env)) {}

  void list(http::Request& r, http::Response& w) const {
    auto rows = q().ListConnections(r.ctx);
    if (!rows) {
      log::error().err(rows.error()).msg("Failed to list connections");
      http::writeError(w, 500, "Internal server error");
      return;
    }
    json list = json::array();
    for (const auto& c : *rows)
      list.push_back(connectionListRow(c));
    env_.renderPage(w, 200, kConnectionsListPage,
                    {{"CSRFToken", middleware::GetToken(r)},
                     {"Active", "connections"},
                     {"Title", "Connections"},
                     {"HasConnections", !list.empty()},
                     {"Connections", list}});
  }

  void newForm(http::Request& r, http::Response& w) const {
    json conn = connView("", "", "", "", 0, "", "", "", "", 1, "password");
    renderForm(r, w, 200, false, std::move(conn), "");
  }

  void create(http::Request& r, http::Response& w) const {
    ConnectionForm f = readConnectionForm(r);
    if (auto st = checkTexts(f); !st)
      return renderForm(r, w, 422, false, connView("", f), st.error().message());
    Sealer sealer{env_.credentialKey};
    database::queries::CreateConnectionParams p;
    p.Password = sealer.seal(f.password, "password");
    p.SshKey = sealer.seal(f.sshKey, "SSH key");
    p.SshPassphrase = sealer.seal(f.sshPassphrase, "SSH passphrase");
    // One check covers the three seal calls above. It has to come before the insert: a secret that
    // failed to seal is an empty string here and would be stored as if none had been given.
    if (sealer.failed) return http::writeError(w, 500, "Internal server error");
    p.ID = base::newUUID();
    copyFields(f, p);
    auto created = q().CreateConnection(r.ctx, p);
    // The audit entry and the event come after this branch, so a create that the database refuses,
    // for example for a name already in use, leaves neither.
    if (!created) {
      log::error().err(created.error()).msg("Failed to create connection");
      return renderForm(r, w, 422, false, connView("", f),
                        "Failed to create connection: " + created.error().message());
    }
    log::info().str("id", p.ID).str("name", p.Name).msg("Connection created");
    env_.auditLog(r, {"connection", p.ID, p.Name, "create", "Created connection"});
    publish(*env_.bus, events::kEventStatsUpdated, fmt::format("Connection '{}' created", p.Name));
    http::redirect(w, "/connections", 303);
  }

  void editForm(http::Request& r, http::Response& w) const {
    const std::string id = r.pathParam("id");
    auto c = q().GetConnection(r.ctx, id);
    if (!c) {
      log::error().err(c.error()).str("id", id).msg("Connection not found");
      return http::redirect(w, "/connections", 303);
    }
    json extra = {{"HasPassword", !c->Password.empty()}, {"HasSSHKey", !c->SshKey.empty()}};
    renderForm(r, w, 200, true, connView(*c), "", std::move(extra));
  }

  void update(http::Request& r, http::Response& w) const {
    const std::string id = r.pathParam("id");
    ConnectionForm f = readConnectionForm(r);
    if (auto st = checkTexts(f); !st)
      return renderForm(r, w, 422, true, connView(id, f), st.error().message());
    // An unknown id is not refused here: old stays blank and UpdateConnection below fails, which
    // comes back as a 422 form.
    auto stored = q().GetConnection(r.ctx, id);
    Connection old = stored ? *stored : Connection{};
    const bool keyAuth = f.authMethod == "ssh_key";
    Sealer sealer{env_.credentialKey};
    database::queries::UpdateConnectionParams p;
    // Old secrets are copied still sealed and must not go through seal again. A blank password
    // keeps the stored one under either sign-in method.
    p.Password = f.password.empty() ? old.Password : sealer.seal(f.password, "password");
    // The key and the passphrase follow one rule: a typed value wins, a blank keeps the stored one
    // only for "ssh_key", and otherwise the stored one is cleared. Switching to "password" with
    // both left blank therefore drops both, while the password is kept.
    p.SshKey = !f.sshKey.empty() ? sealer.seal(f.sshKey, "SSH key") : keyAuth ? old.SshKey : "";
    p.SshPassphrase = !f.sshPassphrase.empty() ? sealer.seal(f.sshPassphrase, "SSH passphrase")
                      : keyAuth                ? old.SshPassphrase
                                               : "";
    if (sealer.failed) return http::writeError(w, 500, "Internal server error");
    p.ID = id;
    copyFields(f, p);
    auto updated = q().UpdateConnection(r.ctx, p);
    if (!updated) {
      log::error().err(updated.error()).msg("Failed to update connection");
      return renderForm(r, w, 422, true, connView(id, f),
                        "Failed to update connection: " + updated.error().message());
    }
    log::info().str("id", id).str("name", p.Name).msg("Connection updated");
    env_.auditLog(r, {"connection", id, p.Name, "update", "Updated connection"});
    http::redirect(w, "/connections", 303);
  }

  void remove(http::Request& r, http::Response& w) const {
    const std::string id = r.pathParam("id");
    // A failed delete is only logged; the user lands on the list either way. The audit entry has
    // no name because the row is not read before it is deleted.
    if (auto st = q().DeleteConnection(r.ctx, id); !st) {
      log::error().err(st.error()).str("id", id).msg("Failed to delete connection");
    } else {
      log::info().str("id", id).msg("Connection deleted");
      env_.auditLog(r, {"connection", id, "", "delete", "Deleted connection"});
      publish(*env_.bus, events::kEventStatsUpdated, "Connection deleted");
    }
    http::redirect(w, "/connections", 303);
  }

  // Tests the values in the form before they are saved, so the endpoint comes from the JSON body.
  // The id is optional: with one, blank secrets may be filled from that row and a success is
  // stamped on it.
  void testForm(http::Request& r, http::Response& w) const {
    protocol::Endpoint ep;
    std::string id;
    JsonBody body;
    if (!body.parse(r.body) || !body.integer("port", ep.Port) ||
        !body.texts({{"id", &id},
                     {"protocol", &ep.Protocol},
                     {"host", &ep.Host},
                     {"base_path", &ep.Path},
                     {"username", &ep.User},
                     {"password", &ep.Pass},
                     {"domain", &ep.Domain},
                     {"auth_method", &ep.AuthMethod},
                     {"ssh_key", &ep.SSHKey},
                     {"ssh_passphrase", &ep.SSHPassphrase}}))
      return env_.jsonResp(w, 400, errorWithStatus("Invalid request body"));
    if (auto st = database::queries::checkConnectionTexts(
            {ep.Protocol, ep.Path, ep.User, ep.Pass, ep.Domain});
        !st)
      return env_.jsonResp(w, 422, errorWithStatus(st.error().message()));
    auto handler = env_.registry->Get(ep.Protocol);
    if (!handler)
      return env_.jsonResp(w, 400, errorWithStatus("Unsupported protocol: " + ep.Protocol));
    if (ep.AuthMethod.empty()) ep.AuthMethod = "password";
    if (!id.empty()) fillStoredSecrets(r.ctx, id, ep);

    if (auto st = (*handler)->TestConnection(r.ctx, ep); !st) {
      log::warn()
          .err(st.error())
          .str("protocol", ep.Protocol)
          .str("host", ep.Host)
          .msg("Connection test failed");
      publish(*env_.bus, events::kEventConnectionTested,
              "Connection test failed: " + st.error().message(), {{"success", false}});
      // A failed test is still a 200: the request itself worked, and the status field in the body
      // carries the result.
      return env_.jsonResp(w, 200, errorWithStatus(st.error().message()));
    }
    if (!id.empty()) {
      if (auto st = q().UpdateConnectionTestedAt(r.ctx, id); !st)
        log::error().err(st.error()).str("id", id).msg("Failed to update tested_at");
    }
    publish(*env_.bus, events::kEventConnectionTested, "Connection test successful",
            {{"success", true}});
    log::info().str("protocol", ep.Protocol).str("host", ep.Host).msg("Connection test passed");
    env_.jsonResp(w, 200, {{"status", "ok"}});
  }

  // Tests a stored connection by its id, with its own secrets. Unlike testForm it publishes an
  // event only on success, and its answer then carries the time of the test.
  void quickTest(http::Request& r, http::Response& w) const {
    const std::string id = r.pathParam("id");
    auto ep = buildEndpointFromConn(r.ctx, q(), env_.credentialKey, id, "");
    if (!ep) return env_.jsonResp(w, 200, errorWithStatus(ep.error().message()));
    auto handler = env_.registry->Get(ep->Protocol);
    if (!handler)
      return env_.jsonResp(w, 200, errorWithStatus("Unknown protocol: " + ep->Protocol));
    // A missing base folder is made before the test; otherwise the local handler would report it
    // as an error, as it does in testForm.
    if (ep->Protocol == "local") {
      if (auto st = ensureLocalFolder(ep->Path); !st)
        return env_.jsonResp(
            w, 200,
            errorWithStatus("Path doesn't exist and couldn't create it: " + st.error().message()));
    }
    if (auto st = (*handler)->TestConnection(r.ctx, *ep); !st) {
      log::warn()
          .err(st.error())
          .str("id", id)
          .str("protocol", ep->Protocol)
          .msg("Connection quick test failed");
      return env_.jsonResp(w, 200, errorWithStatus(st.error().message()));
    }
    (void)q().UpdateConnectionTestedAt(r.ctx, id);
    log::info().str("id", id).str("protocol", ep->Protocol).msg("Connection quick test passed");
    publish(*env_.bus, events::kEventConnectionTested, "Connection test successful",
            {{"success", true}, {"connection_id", id}});
    env_.jsonResp(w, 200, {{"status", "ok"}, {"tested_at", localTime(env_.now())}});
  }

  // A probe that leaves no trace: it publishes no event, stamps no tested_at and logs nothing of
  // its own.
  void health(http::Request& r, http::Response& w) const {
    auto ep = buildEndpointFromConn(r.ctx, q(), env_.credentialKey, r.pathParam("id"), "");
    if (!ep) return env_.jsonResp(w, 200, errorWithStatus(ep.error().message()));
    auto handler = env_.registry->Get(ep->Protocol);
    if (!handler) return env_.jsonResp(w, 200, errorWithStatus("Unknown protocol"));
    // Caps the test at five seconds, so a server that accepts and stays silent leads to an error
    // answer and does not hold the request.
    auto [ctx, cancel] = base::withTimeout(r.ctx, std::chrono::seconds(5));
    auto st = (*handler)->TestConnection(ctx, *ep);
    cancel();
    if (!st) return env_.jsonResp(w, 200, errorWithStatus(st.error().message()));
    env_.jsonResp(w, 200, {{"status", "ok"}});
  }

 private:
  const database::queries::Queries& q() const { return env_.queries; }

  void renderForm(const http::Request& r, http::Response& w, int status, bool editing, json conn,
                  const std::string& error, json extra = json::object()) const {
    json data = {{"CSRFToken", middleware::GetToken(r)},
                 {"Active", "connections"},
                 {"Title", editing ? "Edit Connection" : "New Connection"},
                 {"Editing", editing},
                 {"Conn", std::move(conn)}};
    if (!error.empty()) data["Error"] = error;
    data.update(extra);
    env_.renderPage(w, status, kConnectionsFormPage, data);
  }

  // A blank secret takes the stored one only when the test is about the same account, so a
  // stored secret never goes to a host of the caller's choosing.
  void fillStoredSecrets(const base::Context& ctx, const std::string& id,
                         protocol::Endpoint& ep) const {
    auto c = q().GetConnection(ctx, id);
    if (!c || !sameAccount(*c, ep)) return;
    // Works field by field: a typed value is left alone, and a stored one that cannot be decrypted
    // leaves the field blank.
    auto open = [&](std::string& field, const std::string& sealed) {
      if (!field.empty() || sealed.empty()) return;
      if (auto plain = crypto::Decrypt(sealed, env_.credentialKey)) field = std::move(*plain);
    };
    open(ep.Pass, c->Password);
    open(ep.SSHKey, c->SshKey);
    open(ep.SSHPassphrase, c->SshPassphrase);
  }

  static base::Status ensureLocalFolder(const std::string& path) {
    std::error_code ec;
    // With an error_code this call returns false when the path cannot be looked up, and the code
    // then goes on to mkdirAll. A path that is already there keeps its mode.
    if (std::filesystem::exists(path, ec)) return {};
    // Every folder made here, parents included, is 0750.
    VN_TRY(platform::mkdirAll(path, 0750));
    log::info().str("path", path).msg("Auto-created local directory");
    return {};
  }

  HandlerEnv env_;
};

}  // namespace

// Each route's closure holds a copy of the shared pointer, so the handlers object, with its own
// copy of env, lives as long as a route that uses it.
void addConnectionsRoutes(const HandlerEnv& env, http::Group& g) {
  auto h = std::make_shared<const ConnectionHandlers>(env);
  auto bind = [h](void (ConnectionHandlers::*fn)(http::Request&, http::Response&) const) {
    return [h, fn](http::Request& r, http::Response& w) { ((*h).*fn)(r, w); };
  };
  g.get("/connections", bind(&ConnectionHandlers::list));
  g.get("/connections/new", bind(&ConnectionHandlers::newForm));
  g.post("/connections/new", bind(&ConnectionHandlers::create));
  g.get("/connections/{id}/edit", bind(&ConnectionHandlers::editForm));
  g.post("/connections/{id}/edit", bind(&ConnectionHandlers::update));
  g.post("/connections/{id}/delete", bind(&ConnectionHandlers::remove));
  g.post("/api/connections/test", bind(&ConnectionHandlers::testForm));
  g.post("/api/connections/{id}/quicktest", bind(&ConnectionHandlers::quickTest));
  g.get("/api/connections/{id}/health", bind(&ConnectionHandlers::health));
}

}  // namespace varnel::server
