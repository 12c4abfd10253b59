/*
 * Checks the fake itself, so that tests built on it can rely on its scripting. The cases cover
 * which interfaces a built handler exposes, how injected errors, listings and read faults come
 * out, and how a blocked stream ends by release or by cancellation.
 */
#include "internal/protocol/fake_handler.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace varnel::protocol::testing {
namespace {

TEST(FakeHandler, CarriesOnlyTheAskedCapabilities) {
  // Each bit stands for one flag, so 0 to 7 covers every combination; 5, for example, asks for
  // readAt and fileSize without writeAt.
  for (int bits = 0; bits < 8; ++bits) {
    Capabilities caps{
        .readAt = (bits & 1) != 0, .writeAt = (bits & 2) != 0, .fileSize = (bits & 4) != 0};
    auto h = NewFakeHandler("x", caps);
    EXPECT_EQ(dynamic_cast<ResumableReader*>(h.get()) != nullptr, caps.readAt) << bits;
    EXPECT_EQ(dynamic_cast<ResumableWriter*>(h.get()) != nullptr, caps.writeAt) << bits;
    EXPECT_EQ(dynamic_cast<FileSizer*>(h.get()) != nullptr, caps.fileSize) << bits;
  }
}

TEST(FakeHandler, ScriptedAnswers) {
  auto h = NewFakeHandler();
  auto ctx = base::Context::background();
  h->putFile("a.txt", "abc");
  h->failOn(Op::ReadFile, "a.txt", base::Error("read a.txt: connection reset by peer"), 1);
  auto first = h->ReadFile(ctx, {}, "a.txt");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "read a.txt: connection reset by peer");
  EXPECT_TRUE(h->ReadFile(ctx, {}, "a.txt"));  // only once
  EXPECT_EQ(h->count(Op::ReadFile), 2);

  FileInfo odd;
  odd.Path = "x/../y";
  h->setListing(Listing{{odd}, false});
  auto l = h->ListFiles(ctx, {});
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->complete);
  EXPECT_EQ(l->files.at(0).Path, "x/../y");

  // The stream gives "ab" before it fails, and readAll then reports the error instead of the
  // partial data.
  h->failReadAfter("a.txt", 2, base::Error("unexpected EOF"));
  auto r = h->ReadFile(ctx, {}, "a.txt");
  ASSERT_TRUE(r);
  auto all = base::readAll(**r);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), "unexpected EOF");
}

TEST(FakeHandler, BlockedReadsEndByLatchOrCancel) {
  auto h = NewFakeHandler();
  h->putFile("slow.bin", "payload");
  auto latch = h->blockReads("slow.bin");
  auto [ctx, cancel] = base::withCancel(base::Context::background());

  // Opening succeeds although the path is blocked; the wait starts with the first read.
  auto cancelled = h->ReadFile(ctx, {}, "slow.bin");
  ASSERT_TRUE(cancelled);
  // The outcome is the same whether the cancel lands before or during the wait. The jthread joins
  // on leaving the scope, before the objects declared above it are destroyed.
  std::jthread canceller([&] { cancel(); });
  auto err = base::readAll(**cancelled);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "context canceled");

  auto released = h->ReadFile(base::Context::background(), {}, "slow.bin");
  ASSERT_TRUE(released);
  std::jthread opener([&] { latch->release(); });
  EXPECT_EQ(base::readAll(**released).value_or(""), "payload");
}

}  // namespace
}  // namespace varnel::protocol::testing
