/*
 * Passes on the result of low() unchanged, so high depends on low.
 */
#include "internal/low/low.hpp"

int high() {
  return low();
}
