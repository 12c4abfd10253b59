/*
 * Defines low() as the constant 1; its body calls nothing else.
 */
#include "internal/low/gone.hpp"

int low() {
  return 1;
}
