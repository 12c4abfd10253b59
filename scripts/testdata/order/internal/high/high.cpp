/*
 * Defines high() as the constant 2, from which low() subtracts one.
 */
#include "internal/high/high.hpp"

int high() {
  return 2;
}
