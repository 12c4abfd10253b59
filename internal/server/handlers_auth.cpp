#include "internal/server/handlers_auth.hpp"

#include <nlohmann/json.hpp>

#include "internal/auth/cookies.hpp"
#include "internal/base/strings.hpp"
#include "internal/log/log.hpp"
#include "internal/server/middleware/security.hpp"
#include "internal/server/server.hpp"

namespace varnel::server {

namespace {

// The first-run answer for a page view; false when the response is already written.
bool firstRun(Server& s, http::Response& res, bool& first) {
  auto result = s.authService().IsFirstRun();
  if (!result) {
    log::error().err(result.error()).msg("Failed to check first run");
    http::writeError(res, 500, "Internal server error");
    return false;
  }
  first = *result;
  return true;
}

void renderSetup(Server& s, const http::Request& req, http::Response& res, int status,
                 const std::string& error, const std::string& username) {
  auto data = s.pageData(req, "");
  if (!error.empty()) data["Error"] = error;
  data["Username"] = username;
  s.renderPage(res, status, "setup.html", data);
}

void renderLogin(Server& s, const http::Request& req, http::Response& res, int status,
                 const std::string& error) {
  auto data = s.pageData(req, "");
  if (!error.empty()) data["Error"] = error;
  s.renderPage(res, status, "login.html", data);
}

void handleSetupForm(Server& s, http::Request& req, http::Response& res) {
  bool first = false;
  if (!firstRun(s, res, first)) return;
  if (!first) return http::redirect(res, "/login", 303);
  renderSetup(s, req, res, 200, "", "");
}

void handleSetupSubmit(Server& s, http::Request& req, http::Response& res) {
  auto first = s.authService().IsFirstRun();
  if (!first || !*first) return http::redirect(res, "/login", 303);

  std::string username = std::string(base::trimSpace(req.postFormValue("username")));
  std::string password = req.postFormValue("password");
  std::string confirm = req.postFormValue("confirm_password");
  if (username.empty() || password.empty())
    return renderSetup(s, req, res, 422, "Username and password are required.", username);
  if (password != confirm)
    return renderSetup(s, req, res, 422, "Passwords do not match.", username);
  if (auto st = s.authService().CreateAdmin(username, password); !st)
    return renderSetup(s, req, res, 422, st.error().message(), username);

  log::info().str("username", username).msg("Admin account created");
  http::redirect(res, "/login", 303);
}

void handleLoginForm(Server& s, http::Request& req, http::Response& res) {
  bool first = false;
  if (!firstRun(s, res, first)) return;
  if (first) return http::redirect(res, "/setup", 303);
  renderLogin(s, req, res, 200, "");
}

void handleLoginSubmit(Server& s, http::Request& req, http::Response& res) {
  std::string username = std::string(base::trimSpace(req.postFormValue("username")));
  std::string password = req.postFormValue("password");
  auto session = s.authService().Login(username, password, middleware::clientAddress(req),
                                       req.headers.get("User-Agent"));
  // One message whatever the cause, so the page tells nothing about which part was wrong.
  if (!session) return renderLogin(s, req, res, 401, "Invalid username or password.");
  auth::SetSessionCookie(res, session->ID, s.sessionLifetime(), s.cfg().Server.TLS);
  http::redirect(res, "/dashboard", 303);
}

void handleLogout(Server& s, http::Request& req, http::Response& res) {
  std::string token = auth::GetSessionID(req);
  if (!token.empty()) {
    if (auto st = s.authService().Logout(token); !st)
      log::error().err(st.error()).msg("Failed to logout");
  }
  auth::ClearSessionCookie(res);
  http::redirect(res, "/login", 303);
}

}  // namespace

void addAuthRoutes(Server& server, http::Group& publicGroup, http::Group& signedIn) {
  publicGroup.get("/setup", bindHandler<handleSetupForm>(server));
  publicGroup.post("/setup", bindHandler<handleSetupSubmit>(server));
  publicGroup.get("/login", bindHandler<handleLoginForm>(server));
  publicGroup.post("/login", bindHandler<handleLoginSubmit>(server));
  signedIn.post("/logout", bindHandler<handleLogout>(server));
}

}  // namespace varnel::server
