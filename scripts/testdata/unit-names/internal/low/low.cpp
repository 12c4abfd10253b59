/*
 * Returns 1 through a readForm() that is internal to this translation unit.
 */
#include "internal/low/low.hpp"

namespace {

int readForm() {
  return 1;
}

}  // namespace

int low() {
  return readForm();
}
