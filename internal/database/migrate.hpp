#pragma once

#include <chrono>
#include <memory>

#include "internal/base/embed.hpp"
#include "internal/base/error.hpp"
#include "internal/database/db.hpp"

namespace varnel::database {

// Migrate with its scripts and lock wait given: for tests and for Migrate itself.
base::Status migrateFrom(const std::shared_ptr<Db>& db, const base::embed::Tree& scripts,
                         std::chrono::milliseconds lockTimeout);

}  // namespace varnel::database
