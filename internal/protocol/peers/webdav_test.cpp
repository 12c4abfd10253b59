#include "internal/protocol/webdav.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <limits>
#include <map>
#include <thread>

#include "internal/protocol/contract_test_suite.hpp"
#include "internal/protocol/peers/curl_peer.hpp"
#include "internal/protocol/peers/webdav_peer.hpp"
#include "internal/testing/stand_in_http.hpp"

namespace varnel::protocol {
namespace {

using namespace testing::webdavpeer;
using testing::HandlerContract;

// Runs the contract once for each combination of server and login. The targets make their
// collections inside lambdas, so no server starts until a test asks for one.
INSTANTIATE_TEST_SUITE_P(WebDAV, HandlerContract, ::testing::ValuesIn(contractTargets()),
                         testing::ContractTarget::testName);

// At this location the server sends the whole file whatever range is asked for, so the handler has
// to drop the first 100 bytes itself. The content repeats the alphabet: offset 100 is a 'w' (100 %
// 26 = 22), so a body wrongly begun at 0 would show at its first letter.
TEST_F(WebDAVPeer, RangeIgnoredByTheServerStillStartsAtTheOffset) {
  auto ep = fresh("norange", true);
  std::string content;
  for (int i = 0; i < 1000; ++i)
    content += static_cast<char>('a' + i % 26);
  ASSERT_TRUE(put(ep, "f.txt", content));
  // Reading from an offset is an interface of its own beside Handler, hence the cast.
  auto* at = dynamic_cast<ResumableReader*>(h_.get());
  EXPECT_EQ(drain(at->ReadFileAt(ctx_, ep, "f.txt", 100)).value_or("<error>"), content.substr(100));
}

TEST_F(WebDAVPeer, MkdirAllRebuildsMissingParentsAfterConflict) {
  auto ep = fresh("basic", true);
  ASSERT_TRUE(h_->MkdirAll(ctx_, ep, "x"));
  // "x" exists but "x/y" does not, and a server answers a MKCOL without its parent with a
  // conflict. The handler must then make "x/y" first and "x/y/z" after it.
  auto made = h_->MkdirAll(ctx_, ep, "x/y/z");
  ASSERT_TRUE(made) << made.error().message();
  auto entries = h_->ReadDir(ctx_, ep, "x/y");
  ASSERT_TRUE(entries);
  // One entry means that the listed collection itself, which a Depth 1 answer includes, is left
  // out. Names are relative to the listed folder: "z", not "x/y/z".
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Path, "z");
  EXPECT_TRUE((*entries)[0].IsDir);
}

TEST_F(WebDAVPeer, NamesArePercentEncodedPerSegment) {
  auto ep = fresh("digest", true);
  // Unencoded, '#' and '?' would cut the address short and '%' would start an escape, while the
  // slash must stay a separator. The listing has to give back the very same name, so decoding is
  // checked along with encoding.
  const std::string name = "dir with space/a b#?%&+.txt";
  ASSERT_TRUE(put(ep, name, "odd"));
  auto listing = h_->ListFiles(ctx_, ep);
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->files.size(), 1u);
  EXPECT_EQ(listing->files[0].Path, name);
  EXPECT_EQ(drain(h_->ReadFile(ctx_, ep, name)).value_or("<error>"), "odd");
}

TEST_F(WebDAVPeer, DeleteRemovesCollectionsAndToleratesMissingPaths) {
  auto ep = fresh("basic", false);
  ASSERT_TRUE(put(ep, "d/e/f.txt", "x"));
  // Unlike the SMB handler, this one removes a collection together with its content. Deleting what
  // is not there counts as done, so a repeated delete does no harm.
  EXPECT_TRUE(h_->DeleteFile(ctx_, ep, "d"));
  EXPECT_TRUE(h_->DeleteFile(ctx_, ep, "never-there.txt"));
  auto listing = h_->ListFiles(ctx_, ep);
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->files.empty());
}

TEST_F(WebDAVPeer, WrongPasswordReadsAsAuthenticationFailure) {
  for (const char* location : {"basic", "digest"}) {
    // The collection is made with the right password first; the change afterwards affects the
    // connection test alone.
    auto ep = fresh(location, true);
    ep.Pass += "-wrong";
    auto st = h_->TestConnection(ctx_, ep);
    ASSERT_FALSE(st) << location;
    EXPECT_TRUE(st.error().message().starts_with("webdav: PROPFIND ")) << st.error().message();
    EXPECT_TRUE(testing::readsAsAuthFailure(st.error().message())) << st.error().message();
  }
}

TEST_F(WebDAVPeer, MissingBaseFailsTheConnectionTest) {
  auto ep = fresh("basic", true);
  ep.Path += "/not-made";
  auto st = h_->TestConnection(ctx_, ep);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("404"), std::string::npos) << st.error().message();
  auto* sizer = dynamic_cast<FileSizer*>(h_.get());
  // A file below a base that does not exist has size 0 and is no error. The fallback of -1 keeps a
  // failed call apart from that answer.
  EXPECT_EQ(sizer->FileSize(ctx_, ep, "x.txt").value_or(-1), 0);
}

TEST_F(WebDAVPeer, UntrustedCertificateFails) {
  // Has to come before the CA is swapped, because making the collection already uses HTTPS.
  auto ep = fresh("basic", true);
  // Copied into a string, since the pointer from getenv may no longer be valid once setenv
  // replaces the variable.
  std::string ca = std::getenv("SSL_CERT_FILE");
  ::setenv("SSL_CERT_FILE", "/dev/null", 1);
  // With /dev/null as bundle no CA is known. The variable is put back straight after the call,
  // ahead of the assertions, because a failing ASSERT leaves the test at once.
  auto st = h_->TestConnection(ctx_, ep);
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  ASSERT_FALSE(st);
  EXPECT_NE(base::toLower(st.error().message()).find("certificate"), std::string::npos)
      << st.error().message();
}

TEST_F(WebDAVPeer, UploadsSpoolToTheTempFolder) {
  auto ep = fresh("basic", true);
  auto spoolDir = std::filesystem::path(server().dir()) / "spool";
  std::filesystem::create_directories(spoolDir);
  base::StringReader src("spooled");
  ASSERT_TRUE(NewWebDAV({.tempDir = spoolDir.string()})->WriteFile(ctx_, ep, "s.txt", src, -1));
  EXPECT_EQ(drain(h_->ReadFile(ctx_, ep, "s.txt")).value_or("<error>"), "spooled");
  // The spooled copy must be gone once the upload has ended, or the folder would grow with every
  // file.
  EXPECT_TRUE(std::filesystem::is_empty(spoolDir));

  base::StringReader again("x");
  // The spool folder is not created on demand: one that does not exist fails the upload, with a
  // message that names the spool.
  auto st = NewWebDAV({.tempDir = (spoolDir / "missing").string()})
                ->WriteFile(ctx_, ep, "t.txt", again, -1);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("spool"), std::string::npos) << st.error().message();
}

// Four workers uploading a tree together all make the same folders at once: a MKCOL that
// loses that race must not fail its file.
TEST_F(WebDAVPeer, ParallelWorkersSharingFoldersNeverFailAFile) {
  constexpr int kWorkers = 4;
  constexpr int kRounds = 6;
  std::vector<std::string> tree;
  // Three folders of four files each, twelve in all, in folder order. The workers' stride relies
  // on that order.
  for (const char* folder : {"t/a", "t/b", "t/c"})
    for (int k = 0; k < kWorkers; ++k)
      tree.push_back(fmt::format("{}/f{}.txt", folder, k));
  struct Place {
    std::string name;
    std::function<Endpoint()> fresh;
  };
  std::vector<Place> places{{"apache basic", [] { return fresh("basic", true); }},
                            {"apache digest", [] { return fresh("digest", false); }},
                            {"lighttpd basic", [] { return freshH2("basic"); }},
                            {"lighttpd digest", [] { return freshH2("digest"); }}};
  for (const auto& place : places) {
    for (int round = 0; round < kRounds; ++round) {
      // Every round takes a new collection, so the folders are absent again and the race to make
      // them is run anew.
      Endpoint ep = place.fresh();
      // Holds the workers until all four have arrived, so that their first MKCOLs fall as close
      // together as possible.
      std::latch go(kWorkers);
      std::mutex mu;
      std::vector<std::string> failures;
      {
        std::vector<std::jthread> workers;
        for (int w = 0; w < kWorkers; ++w)
          workers.emplace_back([&, w] {
            go.arrive_and_wait();
            // Stepping by four gives each worker one file per folder: worker 1 takes entries 1, 5
            // and 9, which are t/a/f1, t/b/f1 and t/c/f1. So the workers turn to the same folder
            // at about the same time.
            for (std::size_t i = static_cast<std::size_t>(w); i < tree.size(); i += kWorkers) {
              auto st = h_->MkdirAll(ctx_, ep, base::dirName(tree[i]));
              if (st) st = put(ep, tree[i], tree[i]);
              if (!st) {
                std::lock_guard lock(mu);
                failures.push_back(st.error().message());
              }
            }
          });
      }
      // The workers are joined at the end of the block above, so the list can be read here without
      // the lock.
      EXPECT_THAT(failures, ::testing::IsEmpty()) << place.name << " round " << round;
      auto listing = h_->ListFiles(ctx_, ep);
      ASSERT_TRUE(listing) << listing.error().message();
      // Success reported to a worker is not enough; all twelve files have to be on the server.
      EXPECT_EQ(listing->files.size(), tree.size()) << place.name << " round " << round;
    }
  }
}

constexpr std::string_view kMultistatusHead = "HTTP/1.1 207 Multi-Status\r\n";

// The start of a Depth 1 answer for /dav/: the document and the collection's own response.
std::string collectionStart() {
  // Leaves the multistatus element open. Callers append responses and the closing tag, or leave
  // the tag off when the answer is not meant to end.
  return "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/dav/"
         "</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype>"
         "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

// One file's response; length "" leaves the size out.
std::string fileResponse(const std::string& name, const std::string& length,
                         const std::string& more = "") {
  std::string size =
      length.empty() ? "" : "<d:getcontentlength>" + length + "</d:getcontentlength>";
  return "<d:response><d:href>/dav/" + name + "</d:href><d:propstat><d:prop>" + size + more +
         "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

// A PROPFIND answer larger than the cap (here one without end) fails the call with "answer too
// large" at the cap: the client stops reading there instead of keeping it all.
TEST(WebDAVAnswers, APropfindAnswerLargerThanTheCapFailsAtTheCap) {
  // The server offers 64 times the 1 MiB the client accepts, so stopping at the cap and reading to
  // the end are easy to tell apart.
  constexpr std::size_t kCap = 1 << 20, kOffered = 64 << 20;
  // A block of at least 16 KiB of valid responses, which the server repeats. The buffer's growing
  // length gives each file in the block a name of its own.
  std::string members;
  while (members.size() < (16 << 10))
    members += fileResponse("f" + std::to_string(members.size()), "1");
  varnel::testing::StandInHttp server(
      [&](const std::string&, int) {
        return varnel::testing::StandInHttp::Answer{
            "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml; charset=utf-8\r\n",
            collectionStart(), members, kOffered};
      },
      true);
  varnel::testing::ScopedEnv trust("SSL_CERT_FILE", server.caFile());
  WebDAVOptions options;
  options.limits.maxAnswer = kCap;
  auto st = NewWebDAV(options)->TestConnection(base::Context::background(), standIn(server.port()));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("answer too large"), std::string::npos)
      << st.error().message();
  // Socket buffers take in data that the client never reads, so the server may send somewhat more
  // than the cap. The allowance of 8 MiB is still far below the 64 MiB on offer.
  EXPECT_LT(server.repeatedBytesSent(), kCap + (8 << 20));
}

// A size that is none (negative, past 64 bits) skips its file; the largest size is a size.
TEST(WebDAVAnswers, SizesThatAreNoSizesSkipTheirFiles) {
  // 9223372036854775807 is the largest signed 64-bit number and must pass. One with twenty nines
  // does not fit, and a negative one is no size.
  std::string answer = collectionStart() + fileResponse("largest", "9223372036854775807") +
                       fileResponse("negative", "-4") +
                       fileResponse("past-64-bits", "99999999999999999999") +
                       fileResponse("unsized", "") + "</d:multistatus>";
  varnel::testing::StandInHttp server(
      [&](const std::string&, int) {
        return varnel::testing::StandInHttp::Answer{std::string(kMultistatusHead), answer, "", 0};
      },
      true);
  varnel::testing::ScopedEnv trust("SSL_CERT_FILE", server.caFile());
  auto listing = NewWebDAV()->ListFiles(base::Context::background(), standIn(server.port()));
  ASSERT_TRUE(listing) << listing.error().message();
  std::map<std::string, std::int64_t> files;
  for (const auto& f : listing->files)
    files[f.Path] = f.Size;
  // A response without a size is listed with size 0, not skipped: not knowing the size differs
  // from being told a wrong one.
  EXPECT_EQ(files, (std::map<std::string, std::int64_t>{
                       {"largest", std::numeric_limits<std::int64_t>::max()}, {"unsized", 0}}));
  std::map<std::string, std::string> skipped;
  for (const auto& f : listing->skipped) {
    skipped[f.Path] = f.Reason;
    EXPECT_EQ(f.Size, 0) << f.Path;
  }
  EXPECT_EQ(skipped, (std::map<std::string, std::string>{{"negative", "invalid size"},
                                                         {"past-64-bits", "invalid size"}}));
}

// A listing answer that drips (here 20 bytes a second against a lowered pace of 1 KiB/s over
// one second) fails "Operation too slow"; a file body at the same pace keeps coming until it is
// whole, as a bandwidth cap may slow one down at will.
TEST(WebDAVAnswers, ADrippingListingFailsTooSlowWhileADrippingFileArrives) {
  varnel::testing::StandInHttp server(
      [&](const std::string& line, int) {
        // The listing drips blanks, which XML allows between elements, so the parser finds no
        // fault and the slow pace alone can end the call.
        if (line.starts_with("PROPFIND"))
          return varnel::testing::StandInHttp::Answer{std::string(kMultistatusHead),
                                                      collectionStart(), "  ", 1 << 20};
        // Fifteen pieces of two bytes at 100 ms each take about 1.5 s, longer than the one second
        // allowed to a slow listing. Were that limit applied to file bodies as well, this read
        // would fail.
        return varnel::testing::StandInHttp::Answer{"HTTP/1.1 200 OK\r\nContent-Length: 30\r\n", "",
                                                    "ab", 30};
      },
      true);
  server.drip(std::chrono::milliseconds(100));
  varnel::testing::ScopedEnv trust("SSL_CERT_FILE", server.caFile());
  WebDAVOptions options;
  options.limits.listingStall = std::chrono::seconds(1);
  auto h = NewWebDAV(options);
  auto ctx = base::Context::background();

  auto listing = h->ListFiles(ctx, standIn(server.port()));
  ASSERT_FALSE(listing);
  EXPECT_NE(listing.error().message().find("Operation too slow"), std::string::npos)
      << listing.error().message();
  // At 20 bytes a second, 200 bytes stand for ten seconds, so the call must have given up long
  // before that.
  EXPECT_LT(server.repeatedBytesSent(), 200u);

  auto body = testing::drain(h->ReadFile(ctx, standIn(server.port()), "slow.bin"));
  ASSERT_TRUE(body) << body.error().message();
  std::string want;
  for (int i = 0; i < 15; ++i)
    want += "ab";
  EXPECT_EQ(*body, want);
}

#ifdef __SANITIZE_ADDRESS__
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*, std::size_t),
                                              void (*onFree)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}

// The heap the calling thread holds beyond what it held at start, at its largest, counted
// from the allocator's own hooks: exact, whatever other threads do meanwhile.
class ThreadHeapPeak {
 public:
  // The hooks go in once per process and stay, which the static ensures. From then on the thread's
  // flag decides whether they count, and it is set last, after the counters are cleared.
  ThreadHeapPeak() {
    [[maybe_unused]] static const int installed =
        __sanitizer_install_malloc_and_free_hooks(&onMalloc, &onFree);
    held_ = peak_ = 0;
    metered_ = true;
  }
  ~ThreadHeapPeak() { metered_ = false; }
  std::int64_t peak() const { return peak_; }

 private:
  // Runs inside the allocator on every thread, so it touches nothing but thread-local numbers; an
  // allocation in here would call the hook again.
  static void onMalloc(const volatile void*, std::size_t size) {
    if (!metered_) return;
    held_ += static_cast<std::int64_t>(size);
    peak_ = std::max(peak_, held_);
  }
  static void onFree(const volatile void* p) {
    // Blocks from before the start are subtracted too when they are freed, so held_ is a net
    // figure and can fall below zero.
    if (metered_ && p != nullptr)
      held_ -= static_cast<std::int64_t>(__sanitizer_get_allocated_size(p));
  }
  static inline thread_local bool metered_ = false;
  static inline thread_local std::int64_t held_ = 0, peak_ = 0;
};
#endif

// An answer just under the cap is parsed as it arrives and keeps only its members: the call
// never holds a copy of it (it held two and more, over twice the cap, when it kept the answer
// whole to parse it), nor a member for each response without usable properties (an answer made
// of them held three times its size).
TEST(WebDAVAnswers, AnAnswerNearTheCapIsNeverHeldWhole) {
#ifndef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "counts the heap through the address sanitizer's allocator";
#else
  constexpr std::size_t kCap = 20 << 20;
  const std::string padding = "<d:displayname>" + std::string(32 << 10, 'n') + "</d:displayname>";
  struct Case {
    std::string name;
    std::function<std::string(std::size_t)> response;
    bool member;
  };
  // The first case has few responses, each padded with 32 KiB that the listing does not need. The
  // second has a great many tiny ones without properties, and none of those may become a file.
  const Case cases[] = {
      {"padded files",
       [&](std::size_t i) { return fileResponse("f" + std::to_string(i), "1", padding); }, true},
      {"bare responses",
       [](std::size_t i) {
         return "<d:response><d:href>/dav/b" + std::to_string(i) + "</d:href></d:response>";
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = collectionStart();
    std::size_t responses = 0;
    // Stops 64 KiB short of the cap. The last response added is at most a little over 32 KiB, so
    // the finished answer stays below the cap and is accepted.
    for (; answer.size() < kCap - (64 << 10); ++responses)
      answer += c.response(responses);
    answer += "</d:multistatus>";
    varnel::testing::StandInHttp server(
        [&](const std::string&, int) {
          return varnel::testing::StandInHttp::Answer{std::string(kMultistatusHead), answer, "", 0};
        },
        true);
    varnel::testing::ScopedEnv trust("SSL_CERT_FILE", server.caFile());
    WebDAVOptions options;
    options.limits.maxAnswer = kCap;
    auto h = NewWebDAV(options);
    base::Result<Listing> listing;
    std::int64_t peak = 0;
    {
      // The meter lives just for the call, and its peak is read before it goes. The listing is
      // declared outside so that its result can be checked afterwards.
      ThreadHeapPeak meter;
      listing = h->ListFiles(base::Context::background(), standIn(server.port()));
      peak = meter.peak();
    }
    ASSERT_TRUE(listing) << listing.error().message();
    EXPECT_EQ(listing->files.size(), c.member ? responses : 0);
    // A quarter of the cap is 5 MiB, while the answer has nearly 20, so keeping even one whole
    // copy of it would fail here.
    EXPECT_LT(peak, static_cast<std::int64_t>(kCap / 4)) << "bytes held at most";
  }
#endif
}

// A tree that branches without end within the depth bound (here 10,000 folders wide and 200
// deep; one 2 wide and 200 deep has 2^200 folders) held the listing until someone cancelled it:
// folders count as entries, so the walk fails once it passes 2,000,000 of them, 201 answers in,
// with memory well under 1.5 GB.
TEST(WebDAVAnswers, ATreeWithoutEndFailsPastTheEntryBound) {
  constexpr int kWide = 10000, kDeep = 200;
  varnel::testing::StandInHttp server(
      [&](const std::string& line, int) {
        // Cuts the address out of a request line such as "PROPFIND /dav/d0/ HTTP/1.1": the text
        // between the first two blanks.
        std::string path = line.substr(line.find(' ') + 1);
        path = path.substr(0, path.find(' '));
        // The base "/dav/" has two slashes and so depth 0, "/dav/d0/" has depth 1. This relies on
        // collections being asked for with a slash at the end.
        auto depth = std::count(path.begin(), path.end(), '/') - 2;
        std::string answer =
            "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>" + path +
            "</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype>"
            "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
        // A member is known by the last level of its address: short ones keep the answers
        // small.
        for (int i = 0; depth <= kDeep && i < kWide; ++i)
          answer += "<d:response><d:href>/d" + std::to_string(i) +
                    "/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/>"
                    "</d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
                    "</d:response>";
        answer += "</d:multistatus>";
        return varnel::testing::StandInHttp::Answer{std::string(kMultistatusHead), answer, "", 0};
      },
      true);
  varnel::testing::ScopedEnv trust("SSL_CERT_FILE", server.caFile());
  auto listing = NewWebDAV()->ListFiles(base::Context::background(), standIn(server.port()));
  ASSERT_FALSE(listing);
  std::string deepest;
  // The walk goes down the first member each time, so the folder it fails in lies 200 levels deep,
  // "/d0" written 200 times.
  for (int i = 0; i < kDeep; ++i)
    deepest += "/d0";
  EXPECT_EQ(listing.error().message(), "listing larger than 2000000 entries: " + deepest);
  // Each answer brings 10,000 folders. After 200 answers the count is exactly 2,000,000, which is
  // still allowed; the answer for depth 200, the 201st, goes past it.
  EXPECT_EQ(server.requests().size(), 201u);
  EXPECT_LT(varnel::testing::peakResidentBytes(), std::int64_t{1536} << 20);
}

TEST_F(WebDAVPeer, CancellationStopsCallsAndStreams) {
  auto ep = fresh("basic", true);
  // 8 MiB, so that a download has plenty left to deliver when the shared check cancels it.
  ASSERT_TRUE(put(ep, "big.bin", std::string(8 << 20, 'z')));

  testing::expectCancellationStops(*h_, ctx_, ep, "big.bin");
}

}  // namespace
}  // namespace varnel::protocol
