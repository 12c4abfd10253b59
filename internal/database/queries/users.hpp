#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/database/queries/queries_base.hpp"

namespace varnel::database::queries {

struct CreateAdminUserParams {
  std::string ID;
  std::string Username;
  std::string Password;
};

#define VN_GET_USER_SIGN_IN_ROW_FIELDS(X) \
  X(std::string, ID, "id")                \
  X(std::string, Password, "password")    \
  X(std::string, Role, "role")
VN_RECORD(GetUserSignInRow, VN_GET_USER_SIGN_IN_ROW_FIELDS)

struct UpdateUserPasswordParams {
  std::string Password;
  std::string ID;
};

// ID is the stored key of the session (the hash of its token).
struct CreateSessionParams {
  std::string ID;
  std::string UserID;
  std::string IpAddress;
  std::string UserAgent;
  std::string ExpiresAt;
};

#define VN_GET_SESSION_USER_ROW_FIELDS(X) \
  X(std::string, UserID, "user_id")       \
  X(std::string, Username, "username")    \
  X(std::string, Role, "role")            \
  X(std::string, IpAddress, "ip_address") \
  X(std::string, ExpiresAt, "expires_at")
VN_RECORD(GetSessionUserRow, VN_GET_SESSION_USER_ROW_FIELDS)

// The administrator account and its sessions, for the sign-in service and the first-run check.
class UserQueries : public virtual QueriesBase {
 public:
  base::Result<std::int64_t> CountAdminUsers(const base::Context& ctx) const;
  base::Status CreateAdminUser(const base::Context& ctx, const CreateAdminUserParams& arg) const;
  // NoRows when no user has the name.
  base::Result<GetUserSignInRow> GetUserSignIn(const base::Context& ctx,
                                               std::string_view username) const;
  base::Status UpdateUserLastLogin(const base::Context& ctx, std::string_view id) const;
  base::Result<std::string> GetUserPassword(const base::Context& ctx, std::string_view id) const;
  base::Status UpdateUserPassword(const base::Context& ctx,
                                  const UpdateUserPasswordParams& arg) const;

  base::Status CreateSession(const base::Context& ctx, const CreateSessionParams& arg) const;
  // NoRows when no session has the key.
  base::Result<GetSessionUserRow> GetSessionUser(const base::Context& ctx,
                                                 std::string_view id) const;
  base::Status DeleteSession(const base::Context& ctx, std::string_view id) const;
};

}  // namespace varnel::database::queries
