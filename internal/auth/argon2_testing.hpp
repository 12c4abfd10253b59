#pragma once

// Hash parameters for tests: the same hash format at a fraction of the cost.

#include "internal/auth/argon2.hpp"

namespace varnel::auth::testing {

inline constexpr Argon2Params kCheapArgon2{1024, 1, 1, 32, 16};

}  // namespace varnel::auth::testing
