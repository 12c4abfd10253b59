// Returns 2 and has external linkage, so it is a different function from the internal step() in
// low.cpp.
int step() {
  return 2;
}
