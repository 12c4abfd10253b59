/*
 * Returns 1 through Row, an int here but a long in other.cpp.
 */
#include "internal/low/low.hpp"

namespace {

using Row = int;

}  // namespace

int low() {
  return Row{1};
}
