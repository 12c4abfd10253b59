#pragma once

// The contract every Handler meets, written once. To run it against a handler, include this
// header in exactly one source file of a test executable and instantiate it, e.g.
//   ContractTarget sftpTarget() { ContractTarget t; t.name = "sftp"; t.handler = NewSFTP;
//     t.fresh = emptyFolderOnTheServer; return t; }   // flags below as the protocol has them
//   INSTANTIATE_TEST_SUITE_P(Sftp, HandlerContract, ::testing::Values(sftpTarget()),
//                            ContractTarget::testName);
// where `fresh` gives an endpoint whose base is a new, empty folder on the real server. The
// engine's classification of the same failures is checked over the same targets by
// internal/transfer/errors_test_suite.hpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "internal/base/slashpath.hpp"
#include "internal/base/strings.hpp"
#include "internal/protocol/contract_testing.hpp"

namespace varnel::protocol::testing {

class HandlerContract : public ContractFixture {};

TEST_P(HandlerContract, OffersExactlyItsCapabilities) {
  EXPECT_TRUE(h_->TestConnection(ctx_, ep_).has_value());
  EXPECT_EQ(dynamic_cast<ResumableReader*>(h_.get()) != nullptr, GetParam().readAt);
  EXPECT_EQ(dynamic_cast<ResumableWriter*>(h_.get()) != nullptr, GetParam().writeAt);
  EXPECT_EQ(dynamic_cast<FileSizer*>(h_.get()) != nullptr, GetParam().fileSize);
  EXPECT_EQ(dynamic_cast<FileStater*>(h_.get()) != nullptr, GetParam().fileSize);
}

TEST_P(HandlerContract, ListsEveryFileByItsRelativePath) {
  EXPECT_TRUE(listing().empty());
  ASSERT_TRUE(write("top.txt", "abc"));
  ASSERT_TRUE(write("sub/mid.txt", "hello"));
  ASSERT_TRUE(write("sub/deep/low.bin", std::string(70000, 'x')));
  std::map<std::string, std::int64_t> want{
      {"top.txt", 3}, {"sub/mid.txt", 5}, {"sub/deep/low.bin", 70000}};
  EXPECT_EQ(listing(), want);
}

TEST_P(HandlerContract, ReadDirGivesBareNames) {
  ASSERT_TRUE(write("top.txt", "abc"));
  ASSERT_TRUE(write("sub/mid.txt", "hello"));
  ASSERT_TRUE(write("sub/deep/low.txt", "x"));
  std::map<std::string, bool> root{{"sub", true}, {"top.txt", false}};
  std::map<std::string, bool> sub{{"deep", true}, {"mid.txt", false}};
  EXPECT_EQ(dirEntries(""), root);
  EXPECT_EQ(dirEntries("sub"), sub);
}

TEST_P(HandlerContract, WholeFilesRoundTripAndWritesReplace) {
  constexpr std::size_t kSize = (5u << 19) + 3;  // several copy buffers and a ragged end
  PatternReader src(kSize);
  ASSERT_TRUE(h_->WriteFile(ctx_, ep_, "big.bin", src, kSize));
  auto back = read("big.bin");
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), kSize);
  for (std::size_t i = 0; i < kSize; ++i)
    ASSERT_EQ(static_cast<std::byte>((*back)[i]), PatternReader::at(i)) << "byte " << i;

  ASSERT_TRUE(write("small.txt", "a much longer first content"));
  ASSERT_TRUE(write("small.txt", "short"));
  EXPECT_EQ(read("small.txt").value_or("<error>"), "short");
  EXPECT_EQ(read("empty.txt").has_value(), false);
  ASSERT_TRUE(write("empty.txt", ""));
  EXPECT_EQ(read("empty.txt").value_or("<error>"), "");
}

TEST_P(HandlerContract, OffsetReadStartsThere) {
  auto* at = dynamic_cast<ResumableReader*>(h_.get());
  if (at == nullptr) return;  // not offered by this handler
  ASSERT_TRUE(write("digits.txt", "0123456789"));
  EXPECT_EQ(drain(at->ReadFileAt(ctx_, ep_, "digits.txt", 4)).value_or("<error>"), "456789");
  EXPECT_EQ(drain(at->ReadFileAt(ctx_, ep_, "digits.txt", 0)).value_or("<error>"), "0123456789");
  EXPECT_FALSE(drain(at->ReadFileAt(ctx_, ep_, "missing.txt", 0)).has_value());
}

TEST_P(HandlerContract, OffsetWriteKeepsTheRestAndCreatesMissingFiles) {
  auto* at = dynamic_cast<ResumableWriter*>(h_.get());
  if (at == nullptr) return;  // not offered by this handler
  ASSERT_TRUE(write("f.txt", "abcdefghijklmnopqrstuvwxy"));
  base::StringReader five("12345");
  ASSERT_TRUE(at->WriteFileAt(ctx_, ep_, "f.txt", five, 10, 5));
  EXPECT_EQ(read("f.txt").value_or("<error>"),
            GetParam().writeAtKeepsTail ? "abcdefghij12345pqrstuvwxy" : "abcdefghij12345");

  if (!GetParam().writeCreatesParents) {
    ASSERT_TRUE(h_->MkdirAll(ctx_, ep_, "new"));
  }
  base::StringReader fresh("fresh");
  ASSERT_TRUE(at->WriteFileAt(ctx_, ep_, "new/at.txt", fresh, 0, 5));
  EXPECT_EQ(read("new/at.txt").value_or("<error>"), "fresh");
}

TEST_P(HandlerContract, FileSizeIsZeroForMissingFiles) {
  auto* sizer = dynamic_cast<FileSizer*>(h_.get());
  if (sizer == nullptr) return;  // not offered by this handler
  ASSERT_TRUE(write("seven.txt", "1234567"));
  EXPECT_EQ(sizer->FileSize(ctx_, ep_, "seven.txt").value_or(-1), 7);
  EXPECT_EQ(sizer->FileSize(ctx_, ep_, "missing.txt").value_or(-1), 0);
}

// A look at one file agrees with its listing (size, and time at the coarser of the units both
// say they give it in), and tells a missing file from a failure.
TEST_P(HandlerContract, StatFileAgreesWithTheListing) {
  auto* stater = dynamic_cast<FileStater*>(h_.get());
  if (stater == nullptr) return;  // not offered by this handler
  ASSERT_TRUE(write("sub/seven.txt", "1234567"));
  auto l = h_->ListFiles(ctx_, ep_);
  ASSERT_TRUE(l.has_value()) << l.error().message();
  auto listed = std::find_if(l->files.begin(), l->files.end(),
                             [](const FileInfo& f) { return f.Path == "sub/seven.txt"; });
  ASSERT_NE(listed, l->files.end());
  auto now = stater->StatFile(ctx_, ep_, "sub/seven.txt");
  ASSERT_TRUE(now.has_value()) << now.error().message();
  ASSERT_TRUE(now->has_value());
  EXPECT_EQ((*now)->Size, 7);
  EXPECT_NE((*now)->ModTime, base::SysTime{});
  // Each says how finely it gives its time: a guess from the value misreads a time in seconds
  // that lies on a whole minute.
  EXPECT_GT(listed->ModTimeUnit.count(), 0);
  EXPECT_GT((*now)->ModTimeUnit.count(), 0);
  EXPECT_TRUE(
      sameModTime({listed->ModTime, listed->ModTimeUnit}, {(*now)->ModTime, (*now)->ModTimeUnit}))
      << listed->ModTime.time_since_epoch().count() << " listed, "
      << (*now)->ModTime.time_since_epoch().count() << " now";
  for (std::string missing : {"missing.txt", "nowhere/missing.txt"}) {
    auto gone = stater->StatFile(ctx_, ep_, missing);
    ASSERT_TRUE(gone.has_value()) << missing << ": " << gone.error().message();
    EXPECT_FALSE(gone->has_value()) << missing;
  }
}

TEST_P(HandlerContract, MkdirAllMakesParentsAndToleratesExisting) {
  ASSERT_TRUE(h_->MkdirAll(ctx_, ep_, "a/b/c"));
  ASSERT_TRUE(h_->MkdirAll(ctx_, ep_, "a/b/c"));
  ASSERT_TRUE(h_->MkdirAll(ctx_, ep_, ""));
  if (!GetParam().hasDirectories) return;
  EXPECT_EQ(dirEntries("a/b"), (std::map<std::string, bool>{{"c", true}}));
}

TEST_P(HandlerContract, DeleteFileRemovesOneFile) {
  ASSERT_TRUE(write("keep.txt", "k"));
  ASSERT_TRUE(write("sub/gone.txt", "g"));
  ASSERT_TRUE(h_->DeleteFile(ctx_, ep_, "sub/gone.txt"));
  EXPECT_EQ(listing(), (std::map<std::string, std::int64_t>{{"keep.txt", 1}}));
  EXPECT_FALSE(read("sub/gone.txt").has_value());
}

TEST_P(HandlerContract, MissingFilesAreReportedAsNotFound) {
  auto r = read("nowhere/missing.txt");
  ASSERT_FALSE(r.has_value());
  // The engine classifies errors by these words, so every handler must keep them.
  std::string text = base::toLower(r.error().message());
  bool named = text.find("no such file") != std::string::npos ||
               text.find("not found") != std::string::npos ||
               text.find("does not exist") != std::string::npos;
  EXPECT_TRUE(named) << text;
}

TEST_P(HandlerContract, RefusesPathsThatLeaveTheBase) {
  for (std::string bad : {"../escape.txt", "sub/../../escape.txt"}) {
    SCOPED_TRACE(bad);
    base::StringReader src("x");
    EXPECT_FALSE(h_->WriteFile(ctx_, ep_, bad, src, 1).has_value());
    EXPECT_FALSE(read(bad).has_value());
    EXPECT_FALSE(h_->DeleteFile(ctx_, ep_, bad).has_value());
    EXPECT_FALSE(h_->MkdirAll(ctx_, ep_, "../escape-dir").has_value());
  }
}

}  // namespace varnel::protocol::testing
