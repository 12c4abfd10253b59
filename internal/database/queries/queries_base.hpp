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
  std::shared_ptr<Conn> db_;
};

}  // namespace varnel::database::queries
