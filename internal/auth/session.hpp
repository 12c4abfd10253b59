#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/time_source.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/database/db.hpp"

namespace varnel::auth {

// The signed-in user of a request. ID is the session token the cookie carries.
struct Session {
  std::string ID;
  std::string UserID;
  std::string Username;
  std::string Role;
  std::string IPAddress;
  base::SysTime ExpiresAt{};
};

// The sessions row is keyed by the token's SHA-256 (hex), so a copy of the table opens no
// session; the token itself lives only in the cookie.
std::string sessionKey(const std::string& token);

base::Result<Session> CreateSession(database::Conn& db, const std::string& userId,
                                    const std::string& ip, const std::string& userAgent,
                                    std::chrono::seconds lifetime,
                                    const base::NowFn& now = base::systemNow);
// Nothing for an unknown or expired token.
base::Result<std::optional<Session>> ValidateSession(database::Conn& db, const std::string& token,
                                                     const base::NowFn& now = base::systemNow);
base::Status DeleteSession(database::Conn& db, const std::string& token);

}  // namespace varnel::auth
