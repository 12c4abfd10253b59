// The main of every test executable: gtest's, and under ctest (VARNEL_SKIP_EXIT_CODE set by
// the test entries) a run where a case was skipped and none failed ends with that code, which
// ctest reports as skipped: a suite that could not run never counts as passed. A failure
// always wins, so a skip never hides one. A helper process of the executable under test (an
// SMB session) starts here too, before gtest reads its arguments.
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/base/helper_process.hpp"

int main(int argc, char** argv) {
  varnel::base::runHelperIfAsked(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  if (const int failed = RUN_ALL_TESTS(); failed != 0) return failed;
  const char* skipCode = std::getenv("VARNEL_SKIP_EXIT_CODE");
  const auto* unit = ::testing::UnitTest::GetInstance();
  // A skip in an environment's SetUp (a peer suite's server) leaves every case unrun, and
  // gtest counts them passed: only its own result tells.
  const bool skipped = unit->skipped_test_count() > 0 || unit->ad_hoc_test_result().Skipped();
  if (skipCode != nullptr && skipped) return std::atoi(skipCode);
  return 0;
}
