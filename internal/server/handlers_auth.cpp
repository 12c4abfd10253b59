/*
 * Handles creating the first administrator, signing in and signing out. Whether an administrator
 * exists yet decides which form is shown: before that the login page redirects to setup, and
 * afterwards setup redirects to login. A refused post renders its form again with a message, while
 * a successful one answers 303 so that the browser follows with a GET. Setup does not sign the new
 * administrator in; only the login post sets the session cookie, and logout clears it.
 */
#include "internal/server/handlers_auth.hpp"

#include <nlohmann/json.hpp>

#include "internal/auth/auth.hpp"
#include "internal/auth/cookies.hpp"
#include "internal/base/strings.hpp"
#include "internal/config/config.hpp"
#include "internal/log/log.hpp"
#include "internal/server/handler_env.hpp"
#include "internal/server/middleware/security.hpp"

namespace varnel::server {

namespace {

// Seconds a sign-in answered "busy" is told to wait: about the time a full queue of password
// checks takes to drain.
constexpr const char* kBusyRetryAfter = "10";

// The first-run answer for a page view; false when the response is already written.
bool firstRun(const HandlerEnv& env, http::Response& res, bool& first) {
  // The outcome and the answer are kept apart: the return value says whether to go on, and first
  // is set only then.
  auto result = env.auth->IsFirstRun();
  if (!result) {
    log::error().err(result.error()).msg("Failed to check first run");
    http::writeError(res, 500, "Internal server error");
    return false;
  }
  first = *result;
  return true;
}

// Takes the username back into the form but never the password, so a refused post does not echo
// it.
void renderSetup(const HandlerEnv& env, const http::Request& req, http::Response& res, int status,
                 const std::string& error, const std::string& username) {
  auto data = pageData(req, "");
  // The key is left out when there is no error, because Mustache would count an empty text as set
  // and show an empty message.
  if (!error.empty()) data["Error"] = error;
  data["Username"] = username;
  env.renderPage(res, status, "setup.html", data);
}

void renderLogin(const HandlerEnv& env, const http::Request& req, http::Response& res, int status,
                 const std::string& error) {
  auto data = pageData(req, "");
  if (!error.empty()) data["Error"] = error;
  env.renderPage(res, status, "login.html", data);
}

void handleSetupForm(const HandlerEnv& env, http::Request& req, http::Response& res) {
  bool first = false;
  if (!firstRun(env, res, first)) return;
  if (!first) return http::redirect(res, "/login", 303);
  renderSetup(env, req, res, 200, "", "");
}

void handleSetupSubmit(const HandlerEnv& env, http::Request& req, http::Response& res) {
  auto first = env.auth->IsFirstRun();
  // Asked again on the post, since the form may have been open while an administrator was created.
  // A failed check also goes to the login page here, not to a 500 as on the form.
  if (!first || !*first) return http::redirect(res, "/login", 303);

  // Trimmed before the empty check, so a name of spaces is refused and " boss " is stored as
  // "boss". The passwords are taken exactly as typed.
  std::string username = std::string(base::trimSpace(req.postFormValue("username")));
  std::string password = req.postFormValue("password");
  std::string confirm = req.postFormValue("confirm_password");
  if (username.empty() || password.empty())
    return renderSetup(env, req, res, 422, "Username and password are required.", username);
  if (password != confirm)
    return renderSetup(env, req, res, 422, "Passwords do not match.", username);
  // The message is shown to the user as it stands, for example the rule a weak password breaks.
  if (auto st = env.auth->CreateAdmin(username, password); !st)
    return renderSetup(env, req, res, 422, st.error().message(), username);

  log::info().str("username", username).msg("Admin account created");
  http::redirect(res, "/login", 303);
}

void handleLoginForm(const HandlerEnv& env, http::Request& req, http::Response& res) {
  bool first = false;
  if (!firstRun(env, res, first)) return;
  if (first) return http::redirect(res, "/setup", 303);
  renderLogin(env, req, res, 200, "");
}

void handleLoginSubmit(const HandlerEnv& env, http::Request& req, http::Response& res) {
  // Trimmed as in setup, so a stray space around the name does not fail the sign-in.
  std::string username = std::string(base::trimSpace(req.postFormValue("username")));
  std::string password = req.postFormValue("password");
  auto session = env.auth->Login(username, password, middleware::clientAddress(req),
                                 req.headers.get("User-Agent"), req.ctx);
  // Every password check's turn was taken for the whole wait: try again shortly.
  if (!session && session.error().is(base::ErrorKind::DeadlineExceeded)) {
    res.headers.set("Retry-After", kBusyRetryAfter);
    return renderLogin(env, req, res, 503, "Too many sign-ins at once. Please try again shortly.");
  }
  // One message whatever the cause, so the page tells nothing about which part was wrong.
  if (!session) return renderLogin(env, req, res, 401, "Invalid username or password.");
  // The cookie is a response header, so it is set before the redirect is written.
  auth::SetSessionCookie(res, session->ID, env.sessionLifetime, env.config->Server.TLS);
  http::redirect(res, "/dashboard", 303);
}

void handleLogout(const HandlerEnv& env, http::Request& req, http::Response& res) {
  std::string token = auth::GetSessionID(req);
  if (!token.empty()) {
    // A failure here is only logged: the browser still loses its cookie and lands on the login
    // page.
    if (auto st = env.auth->Logout(token); !st)
      log::error().err(st.error()).msg("Failed to logout");
  }
  auth::ClearSessionCookie(res);
  http::redirect(res, "/login", 303);
}

}  // namespace

void addAuthRoutes(const HandlerEnv& env, http::Group& publicGroup, http::Group& signedIn) {
  auto shared = std::make_shared<const HandlerEnv>(env);
  publicGroup.get("/setup", bindEnv<handleSetupForm>(shared));
  publicGroup.post("/setup", bindEnv<handleSetupSubmit>(shared));
  publicGroup.get("/login", bindEnv<handleLoginForm>(shared));
  publicGroup.post("/login", bindEnv<handleLoginSubmit>(shared));
  // Behind the session check, so a logout with an expired session is turned away before it reaches
  // the handler.
  signedIn.post("/logout", bindEnv<handleLogout>(shared));
}

}  // namespace varnel::server
