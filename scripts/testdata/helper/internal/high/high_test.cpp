/*
 * Exits with peer(), which leads back to high(), so the status is 2.
 */
#include "internal/low/peer_testing.hpp"

int main() {
  return peer();
}
