/*
 * Returns kFirst, 3 here; the unnamed namespace keeps it apart from the 0 in low.cpp.
 */
namespace {

enum Phase { kFirst = 3 };

}  // namespace

int other() {
  return kFirst;
}
