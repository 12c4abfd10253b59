/*
 * Returns benchClock() unchanged, which ties low() to a header under bench.
 */
#include "bench/common/clock.hpp"

int low() {
  return benchClock();
}
