/*
 * Gives a protocol a Handler that can be created, named and closed, while its operations on an
 * endpoint return one shared error without looking at their arguments.
 */
#pragma once

#include <string>

#include "internal/protocol/handler.hpp"

namespace varnel::protocol {

// Stands in for a protocol whose handler is not built yet: every call fails.
class Unimplemented : public Handler {
 public:
  explicit Unimplemented(std::string name) : name_(std::move(name)) {}
  // Succeeds, as the object holds nothing but its name.
  base::Status Close() override { return {}; }
  base::Status DeleteFile(const base::Context&, const Endpoint&, const std::string&) override {
    return fail();
  }
  base::Result<Listing> ListFiles(const base::Context&, const Endpoint&) override { return fail(); }
  base::Status MkdirAll(const base::Context&, const Endpoint&, const std::string&) override {
    return fail();
  }
  std::string Name() const override { return name_; }
  base::Result<std::vector<FileInfo>> ReadDir(const base::Context&, const Endpoint&,
                                              const std::string&) override {
    return fail();
  }
  base::Result<ReaderPtr> ReadFile(const base::Context&, const Endpoint&,
                                   const std::string&) override {
    return fail();
  }
  base::Status TestConnection(const base::Context&, const Endpoint&) override { return fail(); }
  // The source is left unread, so the caller still has all its bytes after the failure.
  base::Status WriteFile(const base::Context&, const Endpoint&, const std::string&, base::Reader&,
                         std::int64_t) override {
    return fail();
  }

 private:
  // Returned as std::unexpected rather than a Status, so the same value converts to the Status and
  // to each Result type above. A name of "abc" gives "abc: not implemented".
  std::unexpected<base::Error> fail() const { return base::failf("{}: not implemented", name_); }
  std::string name_;
};

}  // namespace varnel::protocol
