/*
 * Returns LOW_STEP, 1 here; other.cpp defines the same macro as 2.
 */
#include "internal/low/low.hpp"

#define LOW_STEP 1

int low() {
  return LOW_STEP;
}
