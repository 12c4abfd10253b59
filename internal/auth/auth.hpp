#pragma once

// The administrator account: Argon2id password hashes, sign-in and sessions (the cookie holds the
// token, the database its hash).

#include <chrono>
#include <memory>
#include <string>

#include "internal/auth/argon2.hpp"
#include "internal/auth/session.hpp"
#include "internal/auth/session_ends.hpp"
#include "internal/database/db.hpp"

namespace varnel::auth {

// The one administrator account, its password and its login sessions.
class Service {
 public:
  Service(std::shared_ptr<database::Db> db, std::chrono::seconds session_lifetime,
          const Argon2Params* params = &DefaultParams(), NowFn now = systemNow);

  base::Result<bool> IsFirstRun();
  base::Status CreateAdmin(const std::string& username, const std::string& password);
  base::Result<Session> Login(const std::string& username, const std::string& password,
                              const std::string& ip, const std::string& user_agent);
  base::Status Logout(const std::string& token);
  base::Status ChangePassword(const std::string& user_id, const std::string& current,
                              const std::string& next);
  // Where open event streams learn that their session ended.
  SessionEnds& sessionEnds() { return ends_; }
  std::optional<Session> validate(const std::string& token);
  std::chrono::seconds sessionLifetime() const { return session_lifetime_; }
  database::Db& db() const { return *db_; }

 private:
  void audit(const std::string& user_id, const std::string& action, const std::string& resource,
             const std::string& resource_id, const std::string& detail);
  base::Result<bool> isFirstRunOn(database::Conn& conn);
  // Verifies against a fixed hash so an unknown user costs the same time as a known one.
  void burnVerification(const std::string& password);

  std::shared_ptr<database::Db> db_;
  std::chrono::seconds session_lifetime_;
  const Argon2Params* params_;
  NowFn now_;
  std::string dummy_hash_;
  SessionEnds ends_;
};

}  // namespace varnel::auth
