/*
 * Derives low() from high(), 2 - 1 = 1, so low depends on high.
 */
#include "internal/low/low.hpp"
#include "internal/high/high.hpp"

int low() {
  return high() - 1;
}
