#pragma once

// The contract every Handler meets, written once. To run it against a handler, include this
// header in exactly one source file of a test executable and instantiate it, e.g.
//   ContractTarget sftpTarget() { ContractTarget t; t.name = "sftp"; t.handler = NewSFTP;
//     t.fresh = emptyFolderOnTheServer; return t; }   // flags below as the protocol has them
//   INSTANTIATE_TEST_SUITE_P(Sftp, HandlerContract, ::testing::Values(sftpTarget()),
//                            ContractTarget::testName);
// where `fresh` gives an endpoint whose base is a new, empty folder on the real server.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "internal/base/slashpath.hpp"
#include "internal/base/strings.hpp"
#include "internal/protocol/handler.hpp"
#include "internal/transfer/errors.hpp"

namespace varnel::protocol::contract {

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

class HandlerContract : public ::testing::TestWithParam<ContractTarget> {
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
  if (at == nullptr) GTEST_SKIP() << "no ReadFileAt";
  ASSERT_TRUE(write("digits.txt", "0123456789"));
  EXPECT_EQ(drain(at->ReadFileAt(ctx_, ep_, "digits.txt", 4)).value_or("<error>"), "456789");
  EXPECT_EQ(drain(at->ReadFileAt(ctx_, ep_, "digits.txt", 0)).value_or("<error>"), "0123456789");
  EXPECT_FALSE(drain(at->ReadFileAt(ctx_, ep_, "missing.txt", 0)).has_value());
}

TEST_P(HandlerContract, OffsetWriteKeepsTheRestAndCreatesMissingFiles) {
  auto* at = dynamic_cast<ResumableWriter*>(h_.get());
  if (at == nullptr) GTEST_SKIP() << "no WriteFileAt";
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
  if (sizer == nullptr) GTEST_SKIP() << "no FileSize";
  ASSERT_TRUE(write("seven.txt", "1234567"));
  EXPECT_EQ(sizer->FileSize(ctx_, ep_, "seven.txt").value_or(-1), 7);
  EXPECT_EQ(sizer->FileSize(ctx_, ep_, "missing.txt").value_or(-1), 0);
}

// A look at one file agrees with its listing (size, and time at the listing's precision), and
// tells a missing file from a failure.
TEST_P(HandlerContract, StatFileAgreesWithTheListing) {
  auto* stater = dynamic_cast<FileStater*>(h_.get());
  if (stater == nullptr) GTEST_SKIP() << "no StatFile";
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
  EXPECT_TRUE(sameModTime(listed->ModTime, (*now)->ModTime))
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

// The engine turns failures into job codes by their words (ClassifyError): a missing file or
// folder must read as a missing path on every handler, and a listing of a missing folder must
// never look like a complete, empty folder (a mirror would empty its destination).
TEST_P(HandlerContract, MissingPathsClassifyAsNotFound) {
  auto codeOf = [](const base::Error& e) { return transfer::ClassifyError(e).Code; };
  for (std::string path : {"missing.txt", "nowhere/missing.txt"}) {
    auto r = read(path);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(codeOf(r.error()), "SRC_PATH_NOT_FOUND") << path << ": " << r.error().message();
  }

  auto dir = h_->ReadDir(ctx_, ep_, "missing-dir");
  ASSERT_FALSE(dir.has_value()) << "a missing folder read as " << dir->size() << " entries";
  EXPECT_EQ(codeOf(dir.error()), "SRC_PATH_NOT_FOUND") << dir.error().message();

  Endpoint gone = ep_;
  gone.Path = (ep_.Path.empty() || ep_.Path.ends_with("/") ? ep_.Path : ep_.Path + "/") + "missing";
  if (GetParam().testFindsMissingBase) {
    auto st = h_->TestConnection(ctx_, gone);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(codeOf(st.error()), "SRC_PATH_NOT_FOUND") << st.error().message();
  }
  auto listed = h_->ListFiles(ctx_, gone);
  switch (GetParam().missingBaseListing) {
    case ContractTarget::MissingBase::Error:
      ASSERT_FALSE(listed.has_value())
          << listed->files.size() << " files, complete " << listed->complete;
      EXPECT_EQ(codeOf(listed.error()), "SRC_PATH_NOT_FOUND") << listed.error().message();
      break;
    case ContractTarget::MissingBase::Incomplete:
      ASSERT_TRUE(listed.has_value()) << listed.error().message();
      EXPECT_FALSE(listed->complete);
      break;
    case ContractTarget::MissingBase::Unchecked:
      break;
  }
}

TEST_P(HandlerContract, WrongPasswordsAndRefusedConnectionsClassify) {
  if (!GetParam().wrongPassword) GTEST_SKIP() << "no password to get wrong";
  auto codeOf = [](const base::Error& e) { return transfer::ClassifyError(e).Code; };
  auto wrong = h_->TestConnection(ctx_, GetParam().wrongPassword(ep_));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(codeOf(wrong.error()), "SRC_AUTH_FAILED") << wrong.error().message();
  auto refused = h_->TestConnection(ctx_, GetParam().refused(ep_));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(codeOf(refused.error()), "SRC_UNREACHABLE") << refused.error().message();
  EXPECT_EQ(transfer::ClassifyError(refused.error()).Title, "Connection Refused")
      << refused.error().message();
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

}  // namespace varnel::protocol::contract
