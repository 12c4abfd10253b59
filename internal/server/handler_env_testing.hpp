/*
 * Lets a test send requests to page handlers in process and inspect what came of them. SetUp
 * builds the env and registers the routes on a router; call and its shorthands pass a request
 * through that router and return a plain Answer. Side effects are read separately: events through
 * drainEvents, audit entries from audits_, endpoints from the recording handlers, and rows through
 * stored.
 */
#pragma once

// Page families wired through a HandlerEnv (here the connection and transfer-pair handlers)
// over a migrated database in a temporary folder, the real renderer and local handler, and a
// recording stand-in for the remote protocols.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/json.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/database/db.hpp"
#include "internal/database/db_testing.hpp"
#include "internal/http/router.hpp"
#include "internal/server/handlers_connections.hpp"
#include "internal/server/handlers_pairs.hpp"
#include "internal/server/render/render.hpp"

namespace varnel::server::testing {

// Answers TestConnection as scripted and remembers the endpoints it was given; nothing else.
class RecordingHandler : public protocol::Handler {
 public:
  explicit RecordingHandler(std::string name) : name_(std::move(name)) {}
  // The failure stays in force for later calls until it is replaced; an empty message makes
  // TestConnection succeed again.
  void failWith(std::string message) {
    std::lock_guard lock(mu_);
    failure_ = std::move(message);
  }
  // Returns a copy made under the lock, so a test can go through it while further calls are being
  // recorded.
  std::vector<protocol::Endpoint> tested() const {
    std::lock_guard lock(mu_);
    return tested_;
  }

  base::Status TestConnection(const base::Context&, const protocol::Endpoint& ep) override {
    std::lock_guard lock(mu_);
    // The endpoint is recorded before the outcome is decided, so an attempt scripted to fail is
    // remembered too.
    tested_.push_back(ep);
    if (!failure_.empty()) return base::fail(failure_);
    return {};
  }
  std::string Name() const override { return name_; }
  base::Status Close() override { return {}; }
  base::Status DeleteFile(const base::Context&, const protocol::Endpoint&,
                          const std::string&) override {
    return unsupported();
  }
  base::Result<protocol::Listing> ListFiles(const base::Context&,
                                            const protocol::Endpoint&) override {
    return unsupported();
  }
  base::Status MkdirAll(const base::Context&, const protocol::Endpoint&,
                        const std::string&) override {
    return unsupported();
  }
  base::Result<std::vector<protocol::FileInfo>> ReadDir(const base::Context&,
                                                        const protocol::Endpoint&,
                                                        const std::string&) override {
    return unsupported();
  }
  base::Result<protocol::ReaderPtr> ReadFile(const base::Context&, const protocol::Endpoint&,
                                             const std::string&) override {
    return unsupported();
  }
  base::Status WriteFile(const base::Context&, const protocol::Endpoint&, const std::string&,
                         base::Reader&, std::int64_t) override {
    return unsupported();
  }

 private:
  // Returning the bare unexpected value lets one helper serve the overrides that give a Status as
  // well as those that give a Result of some type.
  static std::unexpected<base::Error> unsupported() { return base::fail("not scripted"); }
  std::string name_;
  // It is mutable because tested() is const and still has to lock.
  mutable std::mutex mu_;
  std::string failure_;
  std::vector<protocol::Endpoint> tested_;
};

struct Answer {
  int status = 0;
  std::string location;
  std::string contentType;
  std::string body;
  // With exceptions turned off, a body that is not JSON gives a discarded value instead of
  // throwing out of the test.
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
  bool has(std::string_view text) const { return body.find(text) != std::string::npos; }
};

// Page checks that name only the missing text, not the whole page.
inline ::testing::AssertionResult contains(const Answer& a, std::string_view text) {
  // The leading :: is needed: within this namespace a plain testing would mean
  // varnel::server::testing.
  if (a.has(text)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the answer (" << a.status << ") lacks: " << text;
}
inline ::testing::AssertionResult lacks(const Answer& a, std::string_view text) {
  if (!a.has(text)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the answer holds: " << text;
}

// The lambdas in the env capture this, so the handlers write into the fixture's own members and a
// test can read them after a call. The recording handlers exist from construction, and the
// registry holds the same objects, so a test can script them at any point after SetUp.
class PagesTest : public database::testing::MigratedDbTest {
 protected:
  PagesTest() : MigratedDbTest("varnel-pages") {}
  void SetUp() override {
    MigratedDbTest::SetUp();
    // A fatal failure in the base SetUp only leaves that function, so without this test the setup
    // would go on with a database that may not be there.
    if (HasFatalFailure()) return;
    auto key = crypto::GenerateKey();
    ASSERT_TRUE(key);
    key_ = *key;
    auto renderer = NewRenderer(false);
    ASSERT_TRUE(renderer) << renderer.error().message();
    renderer_ = std::move(*renderer);
    registry_ = std::make_shared<protocol::Registry>();
    registry_->Register(protocol::NewLocal());
    registry_->Register(sftp_);
    registry_->Register(ftp_);
    // Subscribing before the routes exist means that no event published by a request can be
    // missed.
    subscription_ = bus_->Subscribe();

    // Members that are not named stay empty or null, such as auth, engine and joinStop. A page
    // family that needs one of them has to have it set here first, because calling an empty
    // std::function throws.
    HandlerEnv env{
        .queries = database::queries::New(db_),
        .registry = registry_,
        .bus = bus_,
        .credentialKey = key_,
        .renderPage = [this](
                          http::Response& w, int status, std::string_view page,
                          const nlohmann::json& data) { renderer_->Render(w, status, page, data); },
        .jsonResp =
            [](http::Response& w, int status, const nlohmann::json& v) {
              w.status = status;
              w.headers.set("Content-Type", "application/json");
              w.setBody(base::encodeJson(v));
            },
        .auditLog = [this](const http::Request&, const AuditEntry& e) { audits_.push_back(e); },
    };
    http::Group g = router_.group();
    addConnectionsRoutes(env, g);
    addPairsRoutes(env, g);
  }

  database::queries::Queries q() const { return database::queries::New(db_); }

  // The request goes straight to the router and the answer is complete when serve returns, so no
  // socket or waiting is involved. A target that cannot be parsed marks the test as failed, but
  // the call still goes on.
  Answer call(std::string method, std::string target, std::string body = "",
              std::string content_type = "") {
    http::Request req;
    req.method = std::move(method);
    EXPECT_TRUE(req.setTarget(std::move(target)));
    req.remoteAddr = "127.0.0.1:40000";
    if (!content_type.empty()) req.headers.set("Content-Type", content_type);
    req.body = std::move(body);
    http::Response res;
    router_.serve(req, res);
    // The body is copied because bodyView refers to the response, which ends with this function.
    return {res.status, res.headers.get("Location"), res.headers.get("Content-Type"),
            std::string(res.bodyView())};
  }
  Answer get(std::string target) { return call("GET", std::move(target)); }
  Answer postForm(std::string target, const std::vector<std::pair<std::string, std::string>>& f) {
    std::string body;
    // The "&" is left out only while the body is still empty: the pairs a=1 and b=2 give
    // "a=1&b=2". Escaping both sides keeps an "&" or "=" inside a value from splitting the field.
    for (const auto& [k, v] : f)
      body += (body.empty() ? "" : "&") + http::escapeQuery(k) + "=" + http::escapeQuery(v);
    return call("POST", std::move(target), body, "application/x-www-form-urlencoded");
  }
  Answer postJson(std::string target, const std::string& body) {
    return call("POST", std::move(target), body, "application/json");
  }

  // The events published so far.
  std::vector<events::Event> drainEvents() {
    std::vector<events::Event> out;
    // The one 20 ms limit covers the whole drain, not each event. The loop stops when receive
    // gives nothing, so an event published after that is left for the next call.
    auto [ctx, cancel] =
        base::withTimeout(base::Context::background(), std::chrono::milliseconds(20));
    while (auto e = subscription_.queue->receive(ctx))
      out.push_back(std::move(*e));
    cancel();
    return out;
  }

  std::string seal(const std::string& plain) {
    auto s = crypto::Encrypt(plain, key_);
    EXPECT_TRUE(s);
    // A failed seal is reported by the check above, and the empty text avoids reading a result
    // that holds no value.
    return s ? *s : "";
  }
  std::string open(const std::string& sealed) {
    auto s = crypto::Decrypt(sealed, key_);
    EXPECT_TRUE(s) << sealed;
    // The marker keeps a failed opening from looking like an empty secret in the caller's
    // comparison.
    return s ? *s : "<undecryptable>";
  }

  // A connection to store; the secrets are given plain and sealed on the way in.
  struct ConnSpec {
    // Each field has a default, so a test names only what matters to it; the rest describes an
    // enabled local connection with password sign-in.
    std::string id{};
    std::string name{};
    std::string protocol{"local"};
    std::string host{};
    std::int64_t port = 0;
    std::string basePath{};
    std::string user{};
    std::string password{};
    std::string domain{};
    std::int64_t enabled = 1;
    std::string authMethod{"password"};
    std::string sshKey{};
    std::string sshPassphrase{};
  };
  database::queries::Connection addConnection(const ConnSpec& c) {
    database::queries::CreateConnectionParams p;
    // Without an id the name supplies one: "plain" becomes "c-plain". Two specs with the same name
    // and no id would therefore ask for the same ID.
    p.ID = c.id.empty() ? "c-" + c.name : c.id;
    p.Name = c.name;
    p.Protocol = c.protocol;
    p.Host = c.host;
    p.Port = c.port;
    p.BasePath = c.basePath;
    p.Username = c.user;
    // An empty secret is stored empty rather than sealed, since buildEndpointFromConn reads an
    // empty column as no secret.
    p.Password = c.password.empty() ? "" : seal(c.password);
    p.Domain = c.domain;
    p.Enabled = c.enabled;
    p.AuthMethod = c.authMethod;
    p.SshKey = c.sshKey.empty() ? "" : seal(c.sshKey);
    p.SshPassphrase = c.sshPassphrase.empty() ? "" : seal(c.sshPassphrase);
    auto row = q().CreateConnection(base::Context::background(), p);
    EXPECT_TRUE(row) << row.error().message();
    return row ? *row : database::queries::Connection{};
  }
  // The secrets in the returned row are still sealed; pass them through open to compare them with
  // plain text.
  database::queries::Connection stored(const std::string& id) {
    auto row = q().GetConnection(base::Context::background(), id);
    EXPECT_TRUE(row) << id;
    return row ? *row : database::queries::Connection{};
  }

  std::string key_;
  std::unique_ptr<Renderer> renderer_;
  std::shared_ptr<protocol::Registry> registry_;
  std::shared_ptr<RecordingHandler> sftp_ = std::make_shared<RecordingHandler>("sftp");
  std::shared_ptr<RecordingHandler> ftp_ = std::make_shared<RecordingHandler>("ftp");
  std::shared_ptr<events::Bus> bus_ = std::make_shared<events::Bus>();
  events::Bus::Subscription subscription_;
  std::vector<AuditEntry> audits_;
  // Members are destroyed in reverse order, so the router and its handlers go before the renderer,
  // bus and audit list that those handlers use.
  http::Router router_;
};

}  // namespace varnel::server::testing
