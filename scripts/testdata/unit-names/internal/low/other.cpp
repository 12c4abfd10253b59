/*
 * Returns 2 from its own readForm(), which internal linkage keeps apart from the one in low.cpp.
 */
namespace {

int readForm() {
  return 2;
}

}  // namespace

int other() {
  return readForm();
}
