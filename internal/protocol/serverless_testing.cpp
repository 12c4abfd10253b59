#include "internal/protocol/serverless_testing.hpp"

#include <filesystem>

#include "internal/protocol/fake_handler.hpp"
#include "internal/protocol/local.hpp"
#include "internal/testing/temp_dir.hpp"

namespace varnel::protocol::testing {
namespace {

Endpoint endpoint(std::string protocol, std::string path) {
  Endpoint ep;
  ep.Protocol = std::move(protocol);
  ep.Path = std::move(path);
  return ep;
}

// Every test gets its own empty folder below one per-run root, removed at exit.
class TempRoot {
 public:
  Endpoint fresh() {
    auto dir = root_.path() / std::to_string(++n_) / "base";
    std::filesystem::create_directories(dir);
    return endpoint("local", dir.string());
  }

 private:
  varnel::testing::TempDir root_{"varnel-contract"};
  int n_ = 0;
};

ContractTarget target(std::string name, std::function<std::shared_ptr<Handler>()> handler,
                      std::function<Endpoint()> fresh, bool capabilities) {
  ContractTarget t;
  t.name = std::move(name);
  t.handler = std::move(handler);
  t.fresh = std::move(fresh);
  t.readAt = t.writeAt = t.fileSize = capabilities;
  return t;
}

Endpoint freshLocal() {
  static TempRoot root;
  return root.fresh();
}

Endpoint freshFake() {
  return endpoint("fake", "");
}

std::shared_ptr<Handler> bareFake() {
  return testing::NewFakeHandler("fake", {.readAt = false, .writeAt = false, .fileSize = false});
}

ContractTarget local() {
  auto t = target("local", NewLocal, freshLocal, true);
  t.missingBaseListing = ContractTarget::MissingBase::Incomplete;
  return t;
}

ContractTarget fake(std::string name, std::function<std::shared_ptr<Handler>()> handler,
                    bool capabilities) {
  auto t = target(std::move(name), std::move(handler), freshFake, capabilities);
  t.missingBaseListing = ContractTarget::MissingBase::Unchecked;
  t.testFindsMissingBase = false;
  return t;
}

}  // namespace

std::vector<ContractTarget> serverlessTargets() {
  return {local(),
          fake(
              "fake", [] { return testing::NewFakeHandler(); }, true),
          fake("fake_without_capabilities", bareFake, false)};
}

}  // namespace varnel::protocol::testing
