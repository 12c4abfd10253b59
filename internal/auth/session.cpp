#include "internal/auth/session.hpp"

#include "internal/base/random.hpp"

namespace varnel::auth {

namespace {

const base::Context& bg() {
  static const base::Context ctx = base::Context::background();
  return ctx;
}

}  // namespace

std::string sessionKey(const std::string& token) {
  return base::hexEncode(base::sha256(token));
}

base::Result<Session> CreateSession(database::Conn& db, const std::string& user_id,
                                    const std::string& ip, const std::string& user_agent,
                                    std::chrono::seconds lifetime, const base::NowFn& now) {
  Session s;
  s.ID = base::hexEncode(base::randomBytes(32));
  s.UserID = user_id;
  s.IPAddress = ip;
  s.ExpiresAt = std::chrono::floor<std::chrono::seconds>(now()) + lifetime;
  auto r =
      db.exec(bg(),
              "INSERT INTO sessions (id, user_id, ip_address, user_agent, expires_at) "
              "VALUES (?, ?, ?, ?, ?)",
              {sessionKey(s.ID), user_id, ip, user_agent, base::formatRFC3339(s.ExpiresAt, true)});
  if (!r) return std::unexpected(r.error().wrap("storing session"));
  return s;
}

base::Result<std::optional<Session>> ValidateSession(database::Conn& db, const std::string& token,
                                                     const base::NowFn& now) {
  std::optional<Session> found;
  std::string expires;
  auto st = db.query(bg(),
                     "SELECT s.user_id, u.username, u.role, COALESCE(s.ip_address, ''), "
                     "s.expires_at FROM sessions s JOIN users u ON u.id = s.user_id "
                     "WHERE s.id = ?",
                     {sessionKey(token)}, [&](const database::Row& row) -> base::Status {
                       Session s;
                       s.ID = token;
                       s.UserID = row.getText(0);
                       s.Username = row.getText(1);
                       s.Role = row.getText(2);
                       s.IPAddress = row.getText(3);
                       expires = row.getText(4);
                       found = std::move(s);
                       return {};
                     });
  if (!st) return std::unexpected(st.error().wrap("querying session"));
  if (!found) return std::optional<Session>{};
  auto at = base::parseRFC3339(expires);
  // An unreadable expiry is treated as expired rather than as a session without end.
  if (!at || !(*at > now())) return std::optional<Session>{};
  found->ExpiresAt = *at;
  return found;
}

base::Status DeleteSession(database::Conn& db, const std::string& token) {
  auto r = db.exec(bg(), "DELETE FROM sessions WHERE id = ?", {sessionKey(token)});
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace varnel::auth
