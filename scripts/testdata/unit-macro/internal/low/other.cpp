// Returns LOW_STEP, 2 here; a macro ends with its translation unit, so low.cpp keeps its 1.
#define LOW_STEP 2

int other() {
  return LOW_STEP;
}
