/*
 * Defines low() as 1 and names its header relative to this directory.
 */
#include "low.hpp"

int low() {
  return 1;
}
