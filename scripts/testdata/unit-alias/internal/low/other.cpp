/*
 * Returns 2 through Row, a long here; in one translation unit with low.cpp the two aliases would
 * clash.
 */
namespace {

using Row = long;

}  // namespace

long other() {
  return Row{2};
}
