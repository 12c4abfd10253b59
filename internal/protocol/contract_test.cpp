/*
 * Runs the shared handler contract once for each target from serverlessTargets(), with the
 * target's name in the test name.
 */
#include "internal/protocol/contract_test_suite.hpp"

#include "internal/protocol/serverless_testing.hpp"

namespace varnel::protocol::testing {
namespace {

INSTANTIATE_TEST_SUITE_P(Handlers, HandlerContract, ::testing::ValuesIn(serverlessTargets()),
                         ContractTarget::testName);

}  // namespace
}  // namespace varnel::protocol::testing
