/*
 * Returns 1 through the step() in the unnamed namespace here.
 */
#include "internal/low/low.hpp"

namespace {

int step() {
  return 1;
}

}  // namespace

int low() {
  return step();
}
