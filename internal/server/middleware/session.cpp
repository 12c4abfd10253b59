/*
 * Decides from the database whether a request goes on or is redirected. RequireAuth looks up the
 * cookie's token and leaves the session in the request, where GetSession finds it for the handlers
 * behind. FirstRunRedirect counts administrators on each request that isn't exempt, so its
 * redirects stop without a restart once one exists.
 */
#include "internal/server/middleware/session.hpp"

#include "internal/auth/cookies.hpp"
#include "internal/database/queries/queries.hpp"

namespace varnel::server::middleware {

namespace {

constexpr const char* kSessionKey = "session";

bool exemptFromFirstRun(std::string_view path) {
  if (path == "/setup" || path == "/login" || path == "/api/health") return true;
  // A bare prefix is not exempt: "/static/x.js" passes, "/static/" does not.
  for (std::string_view prefix : {"/setup/", "/login/", "/static/"})
    if (path.starts_with(prefix) && path.size() > prefix.size()) return true;
  return false;
}

}  // namespace

http::Filter RequireAuth(std::shared_ptr<database::Db> db) {
  return [db](http::Handler next) -> http::Handler {
    return [db, next = std::move(next)](http::Request& req, http::Response& res) {
      std::string token = auth::GetSessionID(req);
      if (token.empty()) {
        http::redirect(res, "/login", 303);
        return;
      }
      auto session = auth::ValidateSession(*db, token);
      // Both layers of the result must hold a value: a session is needed, not just a lookup that
      // succeeded.
      if (!session || !*session) {
        auth::ClearSessionCookie(res);
        http::redirect(res, "/login", 303);
        return;
      }
      req.values[kSessionKey] = **session;
      next(req, res);
    };
  };
}

const auth::Session* GetSession(const http::Request& request) {
  return request.value<auth::Session>(kSessionKey);
}

http::Filter FirstRunRedirect(std::shared_ptr<database::Db> db) {
  return [db](http::Handler next) -> http::Handler {
    return [db, next = std::move(next)](http::Request& req, http::Response& res) {
      if (exemptFromFirstRun(req.path)) {
        next(req, res);
        return;
      }
      auto admins = database::queries::Queries::On(*db).CountAdminUsers(req.ctx);
      if (!admins || *admins == 0) {
        http::redirect(res, "/setup", 303);
        return;
      }
      next(req, res);
    };
  };
}

}  // namespace varnel::server::middleware
