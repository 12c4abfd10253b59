#pragma once

#include <memory>
#include <optional>

#include "internal/auth/session.hpp"
#include "internal/database/db.hpp"
#include "internal/http/router.hpp"

namespace varnel::server::middleware {

// Admits only requests with a live session, which it stores for GetSession; others go to
// /login (an unknown or expired cookie is cleared first).
http::Filter RequireAuth(std::shared_ptr<database::Db> db);
const auth::Session* GetSession(const http::Request& request);

// Sends every request but the sign-in pages' own to /setup while no administrator exists.
http::Filter FirstRunRedirect(std::shared_ptr<database::Db> db);

}  // namespace varnel::server::middleware
