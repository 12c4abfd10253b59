/*
 * Returns kFirst, which is 0 as the first enumerator of Step.
 */
#include "internal/low/low.hpp"

namespace {

enum Step { kFirst, kSecond };

}  // namespace

int low() {
  return kFirst;
}
