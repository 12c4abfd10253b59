/*
 * Defines high() as one more than low(): 1 + 1 = 2.
 */
#include "internal/high/high.hpp"

#include "internal/low/low.hpp"

int high() {
  return low() + 1;
}
