#pragma once

// What a test needs to run a suite against any Handler: the target (how to make the handler
// and a fresh endpoint, and which capabilities it has) and a fixture with small helpers over
// it. The contract itself is contract_test_suite.hpp; the engine's checks over the same
// targets live on the transfer side (internal/transfer/errors_test_suite.hpp,
// mirror_test_suite.hpp).

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "internal/base/slashpath.hpp"
#include "internal/base/strings.hpp"
#include "internal/protocol/handler.hpp"

namespace varnel::protocol::testing {

struct ContractTarget {
  std::string name;
  std::function<std::shared_ptr<Handler>()> handler;
  std::function<Endpoint()> fresh;
  // Capabilities the handler's type must (and must not) offer.
  bool readAt = true;
  bool writeAt = true;
  bool fileSize = true;
  // WriteFileAt keeps what lies after the bytes it wrote (pure-ftpd cuts a STOR after REST
  // there; a resumed copy writes from the end, so only the bytes before count).
  bool writeAtKeepsTail = true;
  // WriteFile makes missing parents (not FTP: the caller's MkdirAll does).
  bool writeCreatesParents = true;
  // Directories are real entries (not S3).
  bool hasDirectories = true;
  // How a tree listing whose base is missing answers: an error, or (the local handler, which
  // never fails a listing) an incomplete listing; unchecked for a fake that ignores its base.
  enum class MissingBase { Error, Incomplete, Unchecked };
  MissingBase missingBaseListing = MissingBase::Error;
  // TestConnection fails for a missing base (S3 passes an empty prefix; the fake ignores it).
  bool testFindsMissingBase = true;
  // The endpoint with a wrong password, and one whose server refuses connections; unset for
  // handlers without either.
  std::function<Endpoint(Endpoint)> wrongPassword{};
  std::function<Endpoint(Endpoint)> refused{};

  static std::string testName(const ::testing::TestParamInfo<ContractTarget>& info) {
    return info.param.name;
  }
};

// Yields n bytes of a fixed pattern without holding them.
class PatternReader : public base::Reader {
 public:
  explicit PatternReader(std::size_t n) : left_(n) {}
  static std::byte at(std::size_t i) { return static_cast<std::byte>((i * 131 + i / 7919) % 251); }
  base::Result<std::size_t> read(std::span<std::byte> buf) override {
    std::size_t n = std::min(buf.size(), left_);
    for (std::size_t i = 0; i < n; ++i)
      buf[i] = at(pos_ + i);
    pos_ += n;
    left_ -= n;
    return n;
  }

 private:
  std::size_t left_;
  std::size_t pos_ = 0;
};

// The pattern's bytes [from, from + n) as they should land in a file.
inline std::string patternBytes(std::size_t from, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<char>(PatternReader::at(from + i));
  return out;
}

// A fresh handler and endpoint per test, and calls that read and write whole files.
class ContractFixture : public ::testing::TestWithParam<ContractTarget> {
 protected:
  void SetUp() override {
    h_ = GetParam().handler();
    ep_ = GetParam().fresh();
  }

  base::Status write(const std::string& path, const std::string& content) {
    if (!GetParam().writeCreatesParents && path.find('/') != std::string::npos)
      VN_TRY(h_->MkdirAll(ctx_, ep_, base::dirName(path)));
    base::StringReader src(content);
    return h_->WriteFile(ctx_, ep_, path, src, static_cast<std::int64_t>(content.size()));
  }

  static base::Result<std::string> drain(base::Result<ReaderPtr> opened) {
    if (!opened) return std::unexpected(opened.error());
    auto text = base::readAll(**opened);
    auto closed = (*opened)->close();
    if (!text) return text;
    if (!closed) return std::unexpected(closed.error());
    return text;
  }

  base::Result<std::string> read(const std::string& path) {
    return drain(h_->ReadFile(ctx_, ep_, path));
  }

  std::map<std::string, std::int64_t> listing() {
    auto l = h_->ListFiles(ctx_, ep_);
    EXPECT_TRUE(l.has_value()) << l.error().message();
    if (!l) return {};
    EXPECT_TRUE(l->complete);
    std::map<std::string, std::int64_t> out;
    for (const auto& f : l->files) {
      EXPECT_FALSE(f.IsDir) << f.Path;
      out[f.Path] = f.Size;
    }
    return out;
  }

  std::map<std::string, bool> dirEntries(const std::string& dir) {
    auto entries = h_->ReadDir(ctx_, ep_, dir);
    EXPECT_TRUE(entries.has_value()) << entries.error().message();
    std::map<std::string, bool> out;
    if (entries)
      for (const auto& e : *entries)
        out[e.Path] = e.IsDir;
    return out;
  }

  base::Context ctx_ = base::Context::background();
  std::shared_ptr<Handler> h_;
  Endpoint ep_;
};

}  // namespace varnel::protocol::testing
