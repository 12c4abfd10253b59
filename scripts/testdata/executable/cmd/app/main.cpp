/*
 * A program whose exit status is low() plus fixture(), which adds 0.
 */
#include "internal/low/fixture_testing.hpp"
#include "internal/low/low.hpp"

int main() {
  return low() + fixture();
}
