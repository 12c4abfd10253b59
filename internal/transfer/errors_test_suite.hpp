#pragma once

// The engine turns a handler's failures into job codes by their words (ClassifyError): checked
// over the contract's targets (contract_testing.hpp), so every handler is held to it. Include
// it in one source file of a test executable and instantiate it with the handler's targets:
//   INSTANTIATE_TEST_SUITE_P(Sftp, HandlerErrorContract, ::testing::Values(target),
//                            protocol::testing::ContractTarget::testName);

#include <gtest/gtest.h>

#include <string>

#include "internal/protocol/contract_testing.hpp"
#include "internal/transfer/errors.hpp"

namespace varnel::transfer::testing {

class HandlerErrorContract : public protocol::testing::ContractFixture {};

// A missing file or folder must read as a missing path on every handler, and a listing of a
// missing folder must never look like a complete, empty folder (a mirror would empty its
// destination).
TEST_P(HandlerErrorContract, MissingPathsClassifyAsNotFound) {
  auto codeOf = [](const base::Error& e) { return ClassifyError(e).Code; };
  for (std::string path : {"missing.txt", "nowhere/missing.txt"}) {
    auto r = read(path);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(codeOf(r.error()), "SRC_PATH_NOT_FOUND") << path << ": " << r.error().message();
  }

  auto dir = h_->ReadDir(ctx_, ep_, "missing-dir");
  ASSERT_FALSE(dir.has_value()) << "a missing folder read as " << dir->size() << " entries";
  EXPECT_EQ(codeOf(dir.error()), "SRC_PATH_NOT_FOUND") << dir.error().message();

  protocol::Endpoint gone = ep_;
  gone.Path = (ep_.Path.empty() || ep_.Path.ends_with("/") ? ep_.Path : ep_.Path + "/") + "missing";
  if (GetParam().testFindsMissingBase) {
    auto st = h_->TestConnection(ctx_, gone);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(codeOf(st.error()), "SRC_PATH_NOT_FOUND") << st.error().message();
  }
  auto listed = h_->ListFiles(ctx_, gone);
  using MissingBase = protocol::testing::ContractTarget::MissingBase;
  switch (GetParam().missingBaseListing) {
    case MissingBase::Error:
      ASSERT_FALSE(listed.has_value())
          << listed->files.size() << " files, complete " << listed->complete;
      EXPECT_EQ(codeOf(listed.error()), "SRC_PATH_NOT_FOUND") << listed.error().message();
      break;
    case MissingBase::Incomplete:
      ASSERT_TRUE(listed.has_value()) << listed.error().message();
      EXPECT_FALSE(listed->complete);
      break;
    case MissingBase::Unchecked:
      break;
  }
}

TEST_P(HandlerErrorContract, WrongPasswordsAndRefusedConnectionsClassify) {
  if (!GetParam().wrongPassword) return;  // a protocol without a password to get wrong
  auto codeOf = [](const base::Error& e) { return ClassifyError(e).Code; };
  auto wrong = h_->TestConnection(ctx_, GetParam().wrongPassword(ep_));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(codeOf(wrong.error()), "SRC_AUTH_FAILED") << wrong.error().message();
  auto refused = h_->TestConnection(ctx_, GetParam().refused(ep_));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(codeOf(refused.error()), "SRC_UNREACHABLE") << refused.error().message();
  EXPECT_EQ(ClassifyError(refused.error()).Title, "Connection Refused")
      << refused.error().message();
}

}  // namespace varnel::transfer::testing
