#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/varnel/command.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config.hpp"
#include "internal/database/db.hpp"
#include "internal/database/queries/queries.hpp"

// What the database sub-commands share: silenced logging, the opened and migrated database,
// and the display forms of their values.
namespace varnel::cli {

// Every command group carries -c/--config for itself and all commands below it.
Command& addGroup(Command& root, std::string use, std::string shortText, std::string& config);

// Replaces the process-wide logger by one that writes nothing, so only the command's own
// output reaches the console.
void silenceLogging();

// The configuration, the database opened and migrated as the server does, and a query layer
// over it. The handle is closed when this goes away.
struct OpenDB {
  OpenDB(std::shared_ptr<database::Db> handle, config::Config config);
  OpenDB(const OpenDB&) = delete;
  OpenDB& operator=(const OpenDB&) = delete;
  ~OpenDB();

  std::shared_ptr<database::Db> db;
  database::queries::Queries queries;
  config::Config cfg;
};

// Errors: "load config: %w", "open database: %w", "migrate: %w".
base::Result<std::unique_ptr<OpenDB>> openDB(const std::string& configPath);

// The first 8 characters of an identifier.
std::string shortID(std::string_view id);
// "pending", "running", "completed", "cancelled", "FAILED", or the state as given.
std::string stateIcon(std::string_view state);
// "1023 B", "1.5 KB", "2.0 MB", "1.0 GB".
std::string fmtBytes(std::int64_t n);

}  // namespace varnel::cli
