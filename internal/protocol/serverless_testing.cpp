#include "internal/protocol/serverless_testing.hpp"

#include <cstdlib>
#include <filesystem>

#include "internal/protocol/fake_handler.hpp"
#include "internal/protocol/local.hpp"

namespace varnel::protocol::contract {
namespace {

Endpoint endpoint(std::string protocol, std::string path) {
  Endpoint ep;
  ep.Protocol = std::move(protocol);
  ep.Path = std::move(path);
  return ep;
}

class TempRoot {
 public:
  TempRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "varnel-contract-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
  }
  ~TempRoot() { std::filesystem::remove_all(root_); }
  Endpoint fresh() {
    auto dir = root_ / std::to_string(++n_) / "base";
    std::filesystem::create_directories(dir);
    return endpoint("local", dir.string());
  }

 private:
  std::filesystem::path root_;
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

}  // namespace varnel::protocol::contract
