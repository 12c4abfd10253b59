#pragma once

// The administrator account: Argon2id password hashes, sign-in and sessions (the cookie holds the
// token, the database its hash).

#include <chrono>
#include <memory>
#include <string>

#include "internal/auth/argon2.hpp"
#include "internal/auth/hash_gate.hpp"
#include "internal/auth/session.hpp"
#include "internal/auth/session_ends.hpp"
#include "internal/database/db.hpp"

namespace varnel::auth {

// The one administrator account, its password and its login sessions.
class Service {
 public:
  Service(std::shared_ptr<database::Db> db, std::chrono::seconds sessionLifetime,
          const Argon2Params* params = &DefaultParams(), base::NowFn now = base::systemNow);

  base::Result<bool> IsFirstRun();
  base::Status CreateAdmin(const std::string& username, const std::string& password);
  // A sign-in that found no turn for its password check within the gate's wait fails with
  // kind DeadlineExceeded (the caller answers "busy").
  base::Result<Session> Login(const std::string& username, const std::string& password,
                              const std::string& ip, const std::string& userAgent,
                              const base::Context& ctx = base::Context::background());
  base::Status Logout(const std::string& token);
  base::Status ChangePassword(const std::string& userId, const std::string& current,
                              const std::string& next);
  // Where open event streams learn that their session ended.
  SessionEnds& sessionEnds() { return ends_; }
  std::optional<Session> validate(const std::string& token);
  std::chrono::seconds sessionLifetime() const { return sessionLifetime_; }
  database::Db& db() const { return *db_; }
  // Every password hash of the service takes a turn here.
  HashGate& hashGate() { return gate_; }

 private:
  void audit(const std::string& userId, const std::string& action, const std::string& resource,
             const std::string& resourceId, const std::string& detail);
  base::Result<bool> isFirstRunOn(database::Conn& conn);
  // Verifies against a fixed hash so an unknown user costs the same time, and waits for the
  // same turn, as a known one; the gate's error when no turn came.
  base::Status burnVerification(const base::Context& ctx, const std::string& password);
  // The password checked against a stored hash, in a turn of the gate.
  base::Result<bool> verify(const base::Context& ctx, const std::string& password,
                            const std::string& stored);
  // A new stored hash of the password, in a turn of the gate.
  base::Result<std::string> hash(const std::string& password);

  std::shared_ptr<database::Db> db_;
  std::chrono::seconds sessionLifetime_;
  const Argon2Params* params_;
  base::NowFn now_;
  std::string dummyHash_;
  HashGate gate_{defaultHashSlots(), kHashWait};
  SessionEnds ends_;
};

}  // namespace varnel::auth
