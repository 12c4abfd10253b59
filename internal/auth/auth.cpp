/*
 * Handles admin accounts and sign-in on top of the database, the Argon2 functions and the session
 * functions. Password work goes through one shared gate before any Argon2 cost is spent, except
 * for the dummy hash made at construction. Sign-in looks up the user, verifies the password,
 * creates a session and then records the outcome in the log and the audit table. Audit writes come
 * after the step they describe, and their failure is logged without changing its result.
 */
#include "internal/auth/auth.hpp"

#include <fmt/format.h>

#include "internal/base/random.hpp"
#include "internal/database/queries/queries.hpp"
#include "internal/log/log.hpp"

namespace varnel::auth {

namespace {

namespace q = database::queries;

// Database calls made with this context are not tied to the caller's; in Login, ctx governs only
// the wait at the gate.
const base::Context& bg() {
  static const base::Context ctx = base::Context::background();
  return ctx;
}

}  // namespace

// params is kept as a pointer and read here and at each hash, so it must not be null and must
// outlive the service.
Service::Service(std::shared_ptr<database::Db> db, std::chrono::seconds sessionLifetime,
                 const Argon2Params* params, base::NowFn now)
    : db_(std::move(db)), sessionLifetime_(sessionLifetime), params_(params), now_(std::move(now)) {
  // A hash of random bytes at the current cost, for burnVerification to work on. If hashing fails,
  // dummyHash_ stays empty and that step is skipped.
  auto dummy = HashPassword(base::hexEncode(base::randomBytes(16)), *params_);
  if (dummy) dummyHash_ = *dummy;
}

void Service::audit(const std::string& userId, const std::string& action,
                    const std::string& resource, const std::string& resourceId,
                    const std::string& detail) {
  // A lost record does not undo the sign-in step it records, but the administrator should hear
  // of it, as of the server's own audit writes.
  auto st = q::Queries::On(*db_).InsertAccountAuditLog(
      bg(), {userId, action, resource, resourceId, detail});
  if (!st)
    log::error()
        .err(st.error())
        .str("action", action)
        .str("resource", resource)
        .msg("audit log write failed");
}

// Takes the connection as an argument so that CreateAdmin can count inside its own transaction
// while IsFirstRun counts on the plain database.
base::Result<bool> Service::isFirstRunOn(database::Conn& conn) {
  VN_ASSIGN(count, q::Queries::On(conn).CountAdminUsers(bg()));
  return count == 0;
}

base::Result<bool> Service::IsFirstRun() {
  return isFirstRunOn(*db_);
}

// The turn is a local, held until VerifyPassword has returned. A failed entry is an error, which
// callers must keep apart from false, a wrong password.
base::Result<bool> Service::verify(const base::Context& ctx, const std::string& password,
                                   const std::string& stored) {
  auto turn = gate_.enter(ctx);
  if (!turn) return std::unexpected(turn.error());
  return VerifyPassword(password, stored, *params_);
}

// Spends the work of a real check when the user does not exist, so that the response time does not
// tell unknown names from known ones. The answer is dropped; only a failed entry to the gate is
// reported.
base::Status Service::burnVerification(const base::Context& ctx, const std::string& password) {
  auto turn = gate_.enter(ctx);
  if (!turn) return std::unexpected(turn.error());
  if (!dummyHash_.empty()) (void)VerifyPassword(password, dummyHash_, *params_);
  return {};
}

base::Result<std::string> Service::hash(const std::string& password) {
  auto turn = gate_.enter(bg());
  if (!turn) return std::unexpected(turn.error());
  return HashPassword(password, *params_);
}

base::Status Service::CreateAdmin(const std::string& username, const std::string& password) {
  if (auto st = ValidatePasswordStrength(password); !st)
    return std::unexpected(st.error().wrap("weak password"));
  // Hashed before the transaction begins, so the slow Argon2 run does not hold it open.
  auto hash = this->hash(password);
  if (!hash) return std::unexpected(hash.error().wrap("hashing password"));

  // The check and the insert run in one transaction so two setup posts cannot both win.
  auto tx = db_->begin(bg());
  if (!tx) return std::unexpected(tx.error().wrap("checking first run"));
  auto first = isFirstRunOn(**tx);
  if (!first) return std::unexpected(first.error().wrap("checking first run"));
  if (!*first) return base::fail("admin user already exists");
  std::string id = base::newUUID();
  auto ins = q::Queries::On(**tx).CreateAdminUser(bg(), {id, username, *hash});
  if (!ins) return std::unexpected(ins.error().wrap("creating admin user"));
  // The log line and audit record follow the commit, so neither reports an admin whose insert was
  // not kept.
  if (auto st = (*tx)->commit(); !st)
    return std::unexpected(st.error().wrap("creating admin user"));

  log::info().str("username", username).msg("Admin user created");
  audit("", "admin.create", "user", id, "Initial admin user created");
  return {};
}

base::Result<Session> Service::Login(const std::string& username, const std::string& password,
                                     const std::string& ip, const std::string& userAgent,
                                     const base::Context& ctx) {
  auto user = q::Queries::On(*db_).GetUserSignIn(bg(), username);
  // Only NoRows means an unknown name. Other database errors are returned as such and do not count
  // as failed sign-ins.
  if (!user && !user.error().is(base::ErrorKind::NoRows))
    return std::unexpected(user.error().wrap("querying user"));
  if (!user) {
    VN_TRY_WRAP(burnVerification(ctx, password), "verifying password");
    log::warn().str("username", username).str("ip", ip).msg("Login failed: user not found");
    audit("", "auth.failed", "login", "", fmt::format("Unknown user: {} from {}", username, ip));
    return base::fail("invalid username or password");
  }

  auto ok = verify(ctx, password, user->Password);
  if (!ok) return std::unexpected(ok.error().wrap("verifying password"));
  if (!*ok) {
    log::warn().str("username", username).str("ip", ip).msg("Login failed: wrong password");
    audit(user->ID, "auth.failed", "login", "", fmt::format("Wrong password from {}", ip));
    // The same text as for an unknown user, so the reply does not reveal which names exist; the
    // log and audit record do tell the two apart.
    return base::fail("invalid username or password");
  }

  auto session = CreateSession(*db_, user->ID, ip, userAgent, sessionLifetime_, now_);
  if (!session) return std::unexpected(session.error().wrap("creating session"));
  // Filled in here for the caller, from the name given and the user row read above.
  session->Username = username;
  session->Role = user->Role;
  (void)q::Queries::On(*db_).UpdateUserLastLogin(bg(), user->ID);
  log::info().str("username", username).str("ip", ip).msg("Login successful");
  audit(user->ID, "auth.login", "session", "", fmt::format("Login from {}", ip));
  return session;
}

// A lookup error and a missing session both give an empty result, so callers treat either as not
// signed in.
std::optional<Session> Service::validate(const std::string& token) {
  auto s = ValidateSession(*db_, token, now_);
  if (!s) return std::nullopt;
  return *s;
}

base::Status Service::Logout(const std::string& token) {
  // Read before the delete, because the user's name and ID are needed for the records below and
  // the session cannot be looked up afterwards.
  auto live = ValidateSession(*db_, token, now_);
  if (auto st = DeleteSession(*db_, token); !st)
    return std::unexpected(st.error().wrap("deleting session"));
  // Called only once the delete has succeeded, and also when the token had no live session. Only
  // the log and audit record need one.
  ends_.sessionEnded(token);
  if (live && *live) {
    log::info().str("username", (*live)->Username).msg("Logout");
    audit((*live)->UserID, "auth.logout", "session", "", "");
  }
  return {};
}

base::Status Service::ChangePassword(const std::string& userId, const std::string& current,
                                     const std::string& next) {
  auto queries = q::Queries::On(*db_);
  auto stored = queries.GetUserPassword(bg(), userId);
  if (!stored) return base::fail("user not found");
  auto ok = verify(bg(), current, *stored);
  // Running out of time says nothing about the password, so it is passed on and not reported as an
  // incorrect one.
  if (!ok && ok.error().is(base::ErrorKind::DeadlineExceeded)) return std::unexpected(ok.error());
  if (!ok || !*ok) return base::fail("current password is incorrect");
  // The new password is judged only after the current one has been verified, and before a second
  // turn at the gate is spent on hashing it.
  VN_TRY(ValidatePasswordStrength(next));
  auto hash = this->hash(next);
  if (!hash) return std::unexpected(hash.error().wrap("hashing password"));
  auto up = queries.UpdateUserPassword(bg(), {*hash, userId});
  if (!up) return std::unexpected(up.error().wrap("updating password"));
  audit(userId, "user.password_change", "user", userId, "");
  return {};
}

}  // namespace varnel::auth
