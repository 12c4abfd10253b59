/*
 * Defines low() as the constant 1, on which high() builds.
 */
#include "internal/low/low.hpp"

int low() {
  return 1;
}
