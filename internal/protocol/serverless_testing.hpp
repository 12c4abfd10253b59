#pragma once

// The contract targets of the handlers that need no server: local (each test gets its own
// empty folder below one per-run root, removed at exit), the scripted fake, and the fake
// without the optional interfaces.

#include <vector>

#include "internal/protocol/contract_testing.hpp"

namespace varnel::protocol::testing {

std::vector<ContractTarget> serverlessTargets();

}  // namespace varnel::protocol::testing
