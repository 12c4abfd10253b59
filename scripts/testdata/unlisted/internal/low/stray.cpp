// Returns the constant 2, with external linkage and no header included.
int stray() {
  return 2;
}
