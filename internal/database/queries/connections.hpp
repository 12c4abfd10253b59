/*
 * Declares the row type, the parameter structs and the query methods for stored connections. One
 * field list yields the Connection record, whose members, brace initialisation and JSON keys all
 * follow its order. A save goes in as a parameter struct and comes back as the whole stored row.
 * Lookups by id fail with a NoRows error when nothing matches, while deletes and timestamp updates
 * on an unknown id still succeed.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/queries/queries_base.hpp"

namespace varnel::database::queries {

// The secret columns (password, ssh_key, ssh_passphrase) hold sealed text; callers seal.
#define VN_CONNECTION_FIELDS(X)                   \
  X(std::string, ID, "id")                        \
  X(std::string, Name, "name")                    \
  X(std::string, Protocol, "protocol")            \
  X(std::string, Host, "host")                    \
  X(std::int64_t, Port, "port")                   \
  X(std::string, BasePath, "base_path")           \
  X(std::string, Username, "username")            \
  X(std::string, Password, "password")            \
  X(std::string, Domain, "domain")                \
  X(std::string, Notes, "notes")                  \
  X(std::int64_t, Enabled, "enabled")             \
  X(std::string, TestedAt, "tested_at")           \
  X(std::string, CreatedAt, "created_at")         \
  X(std::string, UpdatedAt, "updated_at")         \
  X(std::string, AuthMethod, "auth_method")       \
  X(std::string, SshKey, "ssh_key")               \
  X(std::string, SshPassphrase, "ssh_passphrase") \
  X(std::string, BaseRealPath, "base_real_path")
VN_RECORD(Connection, VN_CONNECTION_FIELDS)

struct CreateConnectionParams {
  std::string ID;
  std::string Name;
  std::string Protocol;
  std::string Host;
  std::int64_t Port = 0;
  std::string BasePath;
  std::string Username;
  std::string Password;
  std::string Domain;
  std::string Notes;
  // Defaults to disabled, so a caller must set 1 for the new row to appear in
  // ListEnabledConnections.
  std::int64_t Enabled = 0;
  std::string AuthMethod;
  std::string SshKey;
  std::string SshPassphrase;
  std::string BaseRealPath;
};

// Unlike the create struct, ID comes last here: it selects the row and is not changed. Callers
// fill the struct positionally, so reordering same-typed members would still compile but put
// values into the wrong columns.
struct UpdateConnectionParams {
  std::string Name;
  std::string Protocol;
  std::string Host;
  std::int64_t Port = 0;
  std::string BasePath;
  std::string Username;
  std::string Password;
  std::string Domain;
  std::string Notes;
  std::int64_t Enabled = 0;
  std::string AuthMethod;
  std::string SshKey;
  std::string SshPassphrase;
  std::string BaseRealPath;
  std::string ID;
};

class ConnectionQueries : public virtual QueriesBase {
 public:
  base::Result<std::int64_t> CountConnections(const base::Context& ctx) const;
  // Fails on a name already in use, leaving the table unchanged.
  base::Result<Connection> CreateConnection(const base::Context& ctx,
                                            const CreateConnectionParams& arg) const;
  base::Status DeleteConnection(const base::Context& ctx, std::string_view id) const;
  base::Result<Connection> GetConnection(const base::Context& ctx, std::string_view id) const;
  // Sorted by the bytes of the name, so upper case comes before lower case.
  base::Result<std::vector<Connection>> ListConnections(const base::Context& ctx) const;
  base::Result<std::vector<Connection>> ListEnabledConnections(const base::Context& ctx) const;
  base::Result<Connection> UpdateConnection(const base::Context& ctx,
                                            const UpdateConnectionParams& arg) const;
  // Writes tested_at and updated_at together, with the same time.
  base::Status UpdateConnectionTestedAt(const base::Context& ctx, std::string_view id) const;
  // Records the saved place of a connection's base that had none yet; one that has one keeps
  // it (only a save of the connection moves it).
  base::Status RecordConnectionBaseRealPath(const base::Context& ctx, std::string_view id,
                                            std::string_view realPath) const;
};

}  // namespace varnel::database::queries
