/*
 * A program that exits with low(), where 0 means success.
 */
#include "internal/low/low.hpp"

int main() {
  return low();
}
