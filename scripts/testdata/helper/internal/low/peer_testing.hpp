/*
 * Forwards peer() to high(), so this header under low depends on high.
 */
#pragma once

#include "internal/high/high.hpp"

inline int peer() {
  return high();
}
