/*
 * Builds low() on fixture(), so its value depends on a _testing header.
 */
#include "internal/low/low.hpp"
#include "internal/low/fixture_testing.hpp"

int low() {
  return fixture() + 1;
}
