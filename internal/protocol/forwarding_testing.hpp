/*
 * Wraps a handler and hands calls on with their arguments and results unchanged, so a test's
 * subclass overrides just the operations it wants to alter. Such an override does its extra work
 * and then reaches the real operation through the base method or inner().
 */
#pragma once

// A handler that passes every call to another, for tests whose handlers change a few of them
// (hold a call at a gate, run a hook before a write). Never in production code.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/protocol/handler.hpp"

namespace varnel::protocol::testing {

// The wrapper's type has only the Handler interface: a dynamic_cast to an optional capability does
// not see through to the wrapped object, so a subclass that needs one must add it.
class ForwardingHandler : public Handler {
 public:
  // The pointer must not be null, since the methods use it unchecked.
  explicit ForwardingHandler(std::shared_ptr<Handler> inner) : inner_(std::move(inner)) {}
  base::Status Close() override { return inner_->Close(); }
  base::Status DeleteFile(const base::Context& ctx, const Endpoint& ep,
                          const std::string& path) override {
    return inner_->DeleteFile(ctx, ep, path);
  }
  base::Result<Listing> ListFiles(const base::Context& ctx, const Endpoint& ep) override {
    return inner_->ListFiles(ctx, ep);
  }
  base::Status MkdirAll(const base::Context& ctx, const Endpoint& ep,
                        const std::string& path) override {
    return inner_->MkdirAll(ctx, ep, path);
  }
  std::string Name() const override { return inner_->Name(); }
  base::Result<std::vector<FileInfo>> ReadDir(const base::Context& ctx, const Endpoint& ep,
                                              const std::string& dir) override {
    return inner_->ReadDir(ctx, ep, dir);
  }
  base::Result<ReaderPtr> ReadFile(const base::Context& ctx, const Endpoint& ep,
                                   const std::string& path) override {
    return inner_->ReadFile(ctx, ep, path);
  }
  base::Status TestConnection(const base::Context& ctx, const Endpoint& ep) override {
    return inner_->TestConnection(ctx, ep);
  }
  base::Status WriteFile(const base::Context& ctx, const Endpoint& ep, const std::string& path,
                         base::Reader& src, std::int64_t size) override {
    return inner_->WriteFile(ctx, ep, path, src, size);
  }

 protected:
  // The reference is valid as long as this wrapper lives, because inner_ shares ownership of the
  // handler.
  Handler& inner() const { return *inner_; }

 private:
  std::shared_ptr<Handler> inner_;
};

}  // namespace varnel::protocol::testing
