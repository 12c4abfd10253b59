#pragma once

#include "internal/database/queries/queries_base.hpp"

namespace varnel::database::queries {

class ConnectionQueries : public virtual QueriesBase {
 public:
};

}  // namespace varnel::database::queries
