/*
 * Stores, looks up and deletes login sessions in the database. CreateSession draws a random token
 * and hands it to the caller, while the row is keyed by sessionKey of it; the other two calls hash
 * the token they are given the same way to find that row.
 */
#include "internal/auth/session.hpp"

#include "internal/base/random.hpp"
#include "internal/database/queries/queries.hpp"

namespace varnel::auth {

namespace {

namespace q = database::queries;

const base::Context& bg() {
  static const base::Context ctx = base::Context::background();
  return ctx;
}

}  // namespace

std::string sessionKey(const std::string& token) {
  return base::hexEncode(base::sha256(token));
}

base::Result<Session> CreateSession(database::Conn& db, const std::string& userId,
                                    const std::string& ip, const std::string& userAgent,
                                    std::chrono::seconds lifetime, const base::NowFn& now) {
  Session s;
  s.ID = base::hexEncode(base::randomBytes(32));
  s.UserID = userId;
  s.IPAddress = ip;
  // Cut to whole seconds before the lifetime is added: 08:30:00.7 plus 5400 seconds gives
  // 10:00:00.
  s.ExpiresAt = std::chrono::floor<std::chrono::seconds>(now()) + lifetime;
  auto r = q::Queries::On(db).CreateSession(
      bg(), {sessionKey(s.ID), userId, ip, userAgent, base::formatRFC3339(s.ExpiresAt, true)});
  if (!r) return std::unexpected(r.error().wrap("storing session"));
  return s;
}

base::Result<std::optional<Session>> ValidateSession(database::Conn& db, const std::string& token,
                                                     const base::NowFn& now) {
  auto row = q::Queries::On(db).GetSessionUser(bg(), sessionKey(token));
  // A missing row is an ordinary answer, not a failure; other query errors go on to the caller.
  if (!row && row.error().is(base::ErrorKind::NoRows)) return std::optional<Session>{};
  if (!row) return std::unexpected(row.error().wrap("querying session"));
  auto at = base::parseRFC3339(row->ExpiresAt);
  // An unreadable expiry is treated as expired rather than as a session without end.
  if (!at || !(*at > now())) return std::optional<Session>{};
  // ID is the token passed in, since the row holds just its hash.
  return Session{.ID = token,
                 .UserID = row->UserID,
                 .Username = row->Username,
                 .Role = row->Role,
                 .IPAddress = row->IpAddress,
                 .ExpiresAt = *at};
}

base::Status DeleteSession(database::Conn& db, const std::string& token) {
  return q::Queries::On(db).DeleteSession(bg(), sessionKey(token));
}

}  // namespace varnel::auth
