#pragma once

#include <memory>

#include "internal/database/db.hpp"
#include "internal/database/queries/record.hpp"
#include "internal/database/queries/run.hpp"

namespace varnel::database::queries {

// Every statement family derives from this; Queries joins them over one handle.
class QueriesBase {
 public:
  Conn& db() const { return *db_; }

 protected:
  QueriesBase() = default;
  // A plain pointer keeps the virtual base trivially assignable; Queries owns the handle.
  Conn* db_ = nullptr;
};

}  // namespace varnel::database::queries
