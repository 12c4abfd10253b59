/*
 * Gives a constant 0; inline, so several sources can include it.
 */
#pragma once

inline int benchClock() {
  return 0;
}
