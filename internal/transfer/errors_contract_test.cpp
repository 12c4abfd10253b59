/*
 * Runs the shared handler error checks over the targets that serverlessTargets() returns, naming
 * each instance through the targets' own testName.
 */
#include "internal/protocol/serverless_testing.hpp"
#include "internal/transfer/errors_test_suite.hpp"

namespace varnel::transfer::testing {
namespace {

using protocol::testing::ContractTarget;

INSTANTIATE_TEST_SUITE_P(Handlers, HandlerErrorContract,
                         ::testing::ValuesIn(protocol::testing::serverlessTargets()),
                         ContractTarget::testName);

}  // namespace
}  // namespace varnel::transfer::testing
