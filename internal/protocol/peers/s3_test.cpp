#include "internal/protocol/s3.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/base/timefmt.hpp"
#include "internal/protocol/contract_test_suite.hpp"
#include "internal/protocol/peers/curl_peer.hpp"
#include "internal/protocol/peers/s3_peer.hpp"
#include "internal/testing/stand_in_http.hpp"

namespace varnel::protocol {
namespace {

using namespace std::chrono_literals;
using namespace testing::s3peer;
using testing::HandlerContract;
using varnel::testing::readRequest;

// Runs the shared handler contract once per target, so a contract failure names the scheme it
// happened on. The HTTPS target gives its host without a scheme, which also covers the handler's
// default.
INSTANTIATE_TEST_SUITE_P(S3, HandlerContract, ::testing::ValuesIn(contractTargets()),
                         testing::ContractTarget::testName);

// Holds a handler with default options. Tests that need small pages or parts build their own
// handler beside it and still use put and read for the other half of the round trip.
class S3Peer : public ::testing::Test {
 protected:
  // A size of -2 means "declare the content's real length". It cannot be -1, because WriteFile
  // takes -1 as a stream of unknown length. Any other value is declared as given, even when it
  // contradicts the content.
  base::Status put(const Endpoint& ep, const std::string& path, const std::string& content,
                   std::int64_t size = -2) {
    base::StringReader src(content);
    return h_->WriteFile(ctx_, ep, path, src,
                         size == -2 ? static_cast<std::int64_t>(content.size()) : size);
  }
  // ReadFile's result goes to drain unchecked, so callers see one Result for the whole read and a
  // missing object shows up as its error.
  base::Result<std::string> read(const Endpoint& ep, const std::string& path) {
    return testing::drain(h_->ReadFile(ctx_, ep, path));
  }

  base::Context ctx_ = base::Context::background();
  std::shared_ptr<Handler> h_ = NewS3();
};

TEST_F(S3Peer, ListingsFollowEveryPage) {
  auto ep = fresh(Via::Http);
  std::map<std::string, std::int64_t> want;
  // Ten files over four folders, the size equal to the index: f0 is empty and f9 has 9 bytes. A
  // size attached to the wrong path therefore shows in the comparison, and an empty file must
  // still be listed.
  for (int i = 0; i < 10; ++i) {
    std::string path = "d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt";
    ASSERT_TRUE(put(ep, path, std::string(i, 'x')));
    want[path] = i;
  }
  // Three keys a page splits the ten objects into pages of 3, 3, 3 and 1, so a handler that
  // stopped after the first page would miss seven files.
  auto paged = NewS3(S3Options{.pageSize = 3});
  auto listing = paged->ListFiles(ctx_, ep);
  ASSERT_TRUE(listing) << listing.error().message();
  std::map<std::string, std::int64_t> got;
  for (const auto& f : listing->files)
    got[f.Path] = f.Size;
  EXPECT_EQ(got, want);

  // The four folders outnumber a page of three as well, so the browse has to continue past its
  // first page.
  auto dirs = paged->ReadDir(ctx_, ep, "");
  ASSERT_TRUE(dirs);
  std::map<std::string, bool> names;
  for (const auto& e : *dirs)
    names[e.Path] = e.IsDir;
  EXPECT_EQ(names,
            (std::map<std::string, bool>{{"d0", true}, {"d1", true}, {"d2", true}, {"d3", true}}));
}

TEST_F(S3Peer, FolderMarkersAreNotFiles) {
  auto ep = fresh(Via::Https);
  // The marker is an empty object whose key ends in a slash. It goes in raw because it is not a
  // file path the handler would be asked to write.
  putRawKey(ep, ep.Path.substr(ep.Path.find('/') + 1) + "/dir/");
  ASSERT_TRUE(put(ep, "x/y.txt", "y"));
  ASSERT_TRUE(put(ep, "z.txt", "z"));
  auto listing = h_->ListFiles(ctx_, ep);
  ASSERT_TRUE(listing);
  std::map<std::string, std::int64_t> got;
  for (const auto& f : listing->files)
    got[f.Path] = f.Size;
  EXPECT_EQ(got, (std::map<std::string, std::int64_t>{{"x/y.txt", 1}, {"z.txt", 1}}));

  auto dirs = h_->ReadDir(ctx_, ep, "");
  ASSERT_TRUE(dirs);
  std::map<std::string, bool> names;
  for (const auto& e : *dirs)
    names[e.Path] = e.IsDir;
  // The marker that ListFiles leaves out still makes "dir" a folder here, next to "x", which
  // exists only because a key lies below it.
  EXPECT_EQ(names, (std::map<std::string, bool>{{"dir", true}, {"x", true}, {"z.txt", false}}));
}

TEST_F(S3Peer, StreamsOfUnknownLengthArriveWhole) {
  auto ep = fresh(Via::Http);
  // With 5 MiB parts the big stream of 12 MiB + 7 bytes needs two full parts and a rest of 2 MiB +
  // 7, while "small" ends inside the first.
  auto parts = NewS3(S3Options{.partSize = 5 << 20});
  std::string big;
  // The letters repeat every 23 bytes, and 5 MiB leaves a remainder of 7 when divided by 23, so
  // parts joined in the wrong order would not read the same.
  for (int i = 0; i < (12 << 20) + 7; ++i)
    big += static_cast<char>('a' + i % 23);
  // Both rounds write the same path, so the second also has to replace the first object
  // completely.
  for (const std::string& content : {std::string("small"), big}) {
    base::StringReader src(content);
    auto st = parts->WriteFile(ctx_, ep, "u.bin", src, -1);
    ASSERT_TRUE(st) << st.error().message();
    auto back = read(ep, "u.bin");
    ASSERT_TRUE(back) << back.error().message();
    // Compares inside EXPECT_TRUE so that a mismatch prints two lengths and not 12 MiB of text.
    EXPECT_TRUE(*back == content) << back->size() << " bytes back of " << content.size();
  }
}

// Yields a fixed pattern of n bytes, failing once `failAt` bytes were read (when set).
class PatternSource : public base::Reader {
 public:
  // The default failAt lies beyond any reachable position, so such a source ends normally after n
  // bytes.
  explicit PatternSource(std::size_t n, std::size_t failAt = SIZE_MAX) : n_(n), failAt_(failAt) {}
  // The i / 4099 term shifts the sequence as it goes, so it does not simply repeat every 251 bytes
  // and a displaced block is noticed. Being static, it lets a test work out the expected byte
  // without keeping a copy of the data.
  static char at(std::size_t i) { return static_cast<char>((i * 131 + i / 4099) % 251); }
  base::Result<std::size_t> read(std::span<std::byte> buf) override {
    // Must come before the subtractions below: it guarantees pos_ < failAt_, so failAt_ - pos_
    // cannot wrap around.
    if (pos_ >= failAt_) return base::fail("source disk: input/output error");
    // Stops at the buffer's end, the data's end or the failure point, whichever is nearest. Bytes
    // before failAt are still delivered and the next read fails; at the data's end the result is
    // 0, which marks the end of the stream.
    std::size_t k = std::min({buf.size(), n_ - pos_, failAt_ - pos_});
    for (std::size_t i = 0; i < k; ++i)
      buf[i] = static_cast<std::byte>(at(pos_ + i));
    pos_ += k;
    return k;
  }

 private:
  std::size_t n_, failAt_, pos_ = 0;
};

TEST_F(S3Peer, FilesAboveTheThresholdGoUpInPartsAndArriveByteExact) {
  auto ep = fresh(Via::Http);
  auto parts = NewS3(S3Options{.partSize = 5 << 20, .multipartThreshold = 6 << 20});
  constexpr std::size_t kSize = (12u << 20) + 5;  // two whole parts and a short third
  PatternSource src(kSize);
  auto st = parts->WriteFile(ctx_, ep, "big.bin", src, kSize);
  ASSERT_TRUE(st) << st.error().message();
  auto back = read(ep, "big.bin");
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), kSize);
  // ASSERT, not EXPECT, so a shifted object stops at its first wrong byte and does not report
  // millions of them.
  for (std::size_t i = 0; i < kSize; ++i)
    ASSERT_EQ((*back)[i], PatternSource::at(i)) << "byte " << i;

  // The second part covers 5 to 10 MiB, so at 7 MiB the first part has been read whole and the
  // upload is under way when the source fails.
  PatternSource failing(kSize, 7 << 20);  // fails inside the second part
  auto failed = parts->WriteFile(ctx_, ep, "broken.bin", failing, kSize);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("input/output error"), std::string::npos)
      << failed.error().message();
  // This shows only that the upload was never completed into an object. Whether the abort was sent
  // is checked with RecordingS3.
  EXPECT_FALSE(read(ep, "broken.bin").has_value()) << "no object from an aborted upload";
}

// A loopback stand-in for the service that records every request ("METHOD target length") and
// answers the multi-part steps; the part numbered failPart is refused. One request per
// connection. s3rver cannot show the parts or an abort (it refuses the abort's DELETE).
// With lost > 0 the network goes instead at that part: it and the next lost - 1 requests
// get their connection closed unanswered ("METHOD target lost").
class RecordingS3 {
 public:
  // Part numbers start at 1, so a failPart of 0 refuses none.
  explicit RecordingS3(int failPart, int lost = 0) : failPart_(failPart), lost_(lost) {}
  Endpoint endpoint() const { return standIn(server_.port()); }
  // Returns a copy taken under the lock, since a test may poll while the server is still
  // recording.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void handle(int c) {
    // networkLost sees the request line first. When it swallows the request, none comes back here
    // and the connection ends without an answer.
    auto req = readRequest(c, [this](const std::string& line) { return networkLost(line); });
    if (!req) return;
    const std::string& method = req->method;
    const std::string& target = req->target;
    const std::size_t got = req->length;
    {
      // Recorded before the answer goes out, so a client that has its answer can count on finding
      // the request in requests(). The block releases the lock before the send.
      std::lock_guard lock(mu_);
      requests_.push_back(method + " " + target + " " + std::to_string(got));
    }
    std::string status = "200 OK", extra, body;
    // Parts are told from a plain PUT by their partNumber; a plain PUT falls through to an empty
    // 200. The two POSTs differ by "uploads", which occurs in "?uploads=" but not in
    // "?uploadId=u1".
    if (auto part = target.find("partNumber="); method == "PUT" && part != std::string::npos) {
      // 11 is the length of "partNumber=", and stoi stops at the "&" after the digits.
      int number = std::stoi(target.substr(part + 11));
      extra = "ETag: \"etag" + std::to_string(number) + "\"\r\n";
      if (number == failPart_) {
        status = "500 Internal Server Error";
        body = "<Error><Code>InternalError</Code><Message>part refused</Message></Error>";
      }
    } else if (method == "POST" && target.find("uploads") != std::string::npos) {
      body =
          "<InitiateMultipartUploadResult><UploadId>u1</UploadId></InitiateMultipartUploadResult>";
    } else if (method == "POST") {
      body = "<CompleteMultipartUploadResult><Key>k</Key></CompleteMultipartUploadResult>";
    } else if (method == "DELETE") {
      status = "204 No Content";
    }
    // The exact length and "Connection: close" keep to one request per connection. MSG_NOSIGNAL
    // turns a client that has already hung up into a send error; a SIGPIPE would end the test
    // process.
    std::string out = "HTTP/1.1 " + status + "\r\n" + extra +
                      "Content-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
    (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
  }

  // Records a request the lost network swallows.
  bool networkLost(const std::string& line) {
    std::lock_guard lock(mu_);
    // The trailing "&" keeps part 2 from matching part 20. It relies on uploadId following
    // partNumber in the query.
    const std::string failing = "partNumber=" + std::to_string(failPart_) + "&";
    // Latches, because the requests after the failing part, such as the abort's DELETE, carry no
    // part number but must be lost too. The loss ends when lost_ has counted down to 0.
    if (lost_ > 0 && line.find(failing) != std::string::npos) losing_ = true;
    if (!losing_ || lost_ == 0) return false;
    --lost_;
    // Cuts the HTTP version off the request line and puts "lost" where an answered request has its
    // length.
    requests_.push_back(line.substr(0, line.rfind(' ')) + " lost");
    return true;
  }

  int failPart_;
  int lost_;
  bool losing_ = false;
  std::mutex mu_;
  std::vector<std::string> requests_;
  // Declared last so that the members handle() uses exist before the server can call it, and so
  // that the server is destroyed before them.
  varnel::testing::StandInServer server_{[this](int c) { handle(c); }};
};

TEST(S3Multipart, LargeFilesGoInPartsAndAFailedUploadIsAborted) {
  auto ctx = base::Context::background();
  auto h = NewS3(S3Options{.partSize = 5 << 20, .multipartThreshold = 6 << 20});
  constexpr std::size_t kSize = (12u << 20) + 5;
  const std::string key = "/bucket/pre/big.bin";
  {
    RecordingS3 server(0);
    PatternSource src(kSize);
    auto st = h->WriteFile(ctx, server.endpoint(), "big.bin", src, kSize);
    ASSERT_TRUE(st) << st.error().message();
    auto reqs = server.requests();
    // One request to start the upload, three parts and one to complete it.
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[0], "POST " + key + "?uploads= 0");
    EXPECT_EQ(reqs[1], "PUT " + key + "?partNumber=1&uploadId=u1 5242880");
    EXPECT_EQ(reqs[2], "PUT " + key + "?partNumber=2&uploadId=u1 5242880");
    // The rest after two full parts: 12582917 - 2 * 5242880 = 2097157.
    EXPECT_EQ(reqs[3], "PUT " + key + "?partNumber=3&uploadId=u1 2097157");
    EXPECT_TRUE(reqs[4].starts_with("POST " + key + "?uploadId=u1 ")) << reqs[4];
  }
  {
    RecordingS3 server(2);
    PatternSource src(kSize);
    auto st = h->WriteFile(ctx, server.endpoint(), "big.bin", src, kSize);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("upload part 2: api error InternalError"),
              std::string::npos)
        << st.error().message();
    auto reqs = server.requests();
    // Start, part 1, the refused part 2 and the abort: part 2 is not sent again after the 500, and
    // part 3 is not sent at all.
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[3], "DELETE " + key + "?uploadId=u1 0");
  }
  {
    RecordingS3 server(0);  // at the threshold: one plain request
    PatternSource src(6 << 20);
    ASSERT_TRUE(h->WriteFile(ctx, server.endpoint(), "big.bin", src, 6 << 20));
    // 6 MiB is more than one 5 MiB part, yet it goes as a single PUT: only a size above the
    // threshold starts a multi-part upload.
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"PUT " + key + " 6291456"}));
  }
}

// The network loss that cut the upload fails the first aborts too: the abort is tried again
// until the service takes it, and no longer once the job's context has ended.
TEST(S3Multipart, AnUploadCutByANetworkLossIsAbortedOnceTheNetworkIsBack) {
  constexpr std::size_t kSize = (12u << 20) + 5;
  const std::string abort = "DELETE /bucket/pre/big.bin?uploadId=u1";
  {
    auto h = NewS3(S3Options{.partSize = 5 << 20,
                             .multipartThreshold = 6 << 20,
                             .abortRetryWait = std::chrono::milliseconds(1)});
    // The count of 3 covers the PUT of part 2 and two DELETEs; the third DELETE finds lost_ at 0
    // and is answered.
    RecordingS3 server(2, 3);  // part 2 and the first two aborts are lost
    PatternSource src(kSize);
    ASSERT_FALSE(
        h->WriteFile(base::Context::background(), server.endpoint(), "big.bin", src, kSize));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 6u);
    EXPECT_EQ(reqs[2], "PUT /bucket/pre/big.bin?partNumber=2&uploadId=u1 lost");
    EXPECT_EQ(reqs[3], abort + " lost");
    EXPECT_EQ(reqs[4], abort + " lost");
    EXPECT_EQ(reqs[5], abort + " 0");
  }
  {
    // The wait of a minute is longer than the 30 s limit checked below, so the test passes only if
    // cancelling interrupts the wait.
    auto h = NewS3(S3Options{.partSize = 5 << 20,
                             .multipartThreshold = 6 << 20,
                             .abortRetryWait = std::chrono::minutes(1)});
    RecordingS3 server(2, 1000);  // the network does not come back
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    // Cancels once the first lost abort is the latest request, or after 30 s in any case, so the
    // test cannot hang. The thread is declared after the server and the context it works with, so
    // it is joined before they go.
    std::jthread canceller([&, cancel = cancel] {
      for (auto until = base::Clock::now() + 30s; base::Clock::now() < until;) {
        auto reqs = server.requests();
        if (!reqs.empty() && reqs.back() == abort + " lost") break;
        std::this_thread::sleep_for(5ms);
      }
      cancel();  // the job is cancelled while the abort waits for its next try
    });
    PatternSource src(kSize);
    auto started = base::Clock::now();
    ASSERT_FALSE(h->WriteFile(ctx, server.endpoint(), "big.bin", src, kSize));
    EXPECT_LT(base::Clock::now() - started, 30s);
    auto reqs = server.requests();
    // Exactly one: the abort was tried although the upload had failed, and cancelling prevented a
    // second try.
    EXPECT_EQ(std::count(reqs.begin(), reqs.end(), abort + " lost"), 1);
  }
}

// A server that answers every page with the continuation token it gave before would be paged
// for ever: the listing fails at the second page. (This one stops repeating itself after 20.)
TEST(S3Listing, ARepeatedContinuationTokenFailsAtTheSecondPage) {
  varnel::testing::StandInHttp server([](const std::string&, int n) {
    std::string more = n < 20 ? "<IsTruncated>true</IsTruncated>"
                                "<NextContinuationToken>again</NextContinuationToken>"
                              : "<IsTruncated>false</IsTruncated>";
    // Each page brings a new key, so the entries do advance; the repeated token alone has to make
    // the listing fail.
    std::string body = "<ListBucketResult><Contents><Key>pre/f" + std::to_string(n) +
                       ".txt</Key><Size>1</Size></Contents>" + more + "</ListBucketResult>";
    return varnel::testing::StandInHttp::Answer{
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n", body, "", 0};
  });
  Endpoint ep;
  ep.Protocol = "s3";
  ep.Host = server.url();
  ep.User = ep.Pass = "K";
  ep.Path = "bucket/pre";
  auto h = NewS3();
  auto ctx = base::Context::background();
  auto listing = h->ListFiles(ctx, ep);
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().message(), "list objects: listing does not advance");
  EXPECT_EQ(server.requests().size(), 2u);
  auto entries = h->ReadDir(ctx, ep, "");
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().message(), "read dir: listing does not advance");
  // The counter runs on across both calls: two pages for ListFiles and two for ReadDir. That stays
  // below 20, where the server would end the listing.
  EXPECT_EQ(server.requests().size(), 4u);
}

// Empty pages with fresh tokens never repeat a token nor add an entry: the listing fails after
// 100 of them in a row. (This server gives its one key after 5,000, which the old code waited
// for, page by page.)
TEST(S3Listing, EmptyPagesWithFreshTokensFailTheListing) {
  varnel::testing::StandInHttp server([](const std::string&, int n) {
    std::string body =
        n < 5000 ? fmt::format(
                       "<ListBucketResult><IsTruncated>true</IsTruncated>"
                       "<NextContinuationToken>t{}</NextContinuationToken>"
                       "</ListBucketResult>",
                       n)
                 : "<ListBucketResult><Contents><Key>pre/f.txt</Key><Size>1</Size></Contents>"
                   "<IsTruncated>false</IsTruncated></ListBucketResult>";
    return varnel::testing::StandInHttp::Answer{
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n", body, "", 0};
  });
  auto h = NewS3();
  auto ctx = base::Context::background();
  auto listing = h->ListFiles(ctx, standIn(server.port()));
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().message(), "list objects: listing does not advance");
  // A hundred empty pages are put up with and the next one ends the listing. ReadDir starts its
  // own count, which brings the total below to 202.
  EXPECT_EQ(server.requests().size(), 101u);
  auto entries = h->ReadDir(ctx, standIn(server.port()), "");
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().message(), "read dir: listing does not advance");
  EXPECT_EQ(server.requests().size(), 202u);
}

// A server that hands out a fresh continuation token and 1,000 fresh keys with every page
// never repeats itself: the listing fails once it passes 2,000,000 entries, at the 2,001st page,
// with memory well under 1.5 GB (it took 3.8 GB in 90 s and went on).
TEST(S3Listing, AListingWithoutEndFailsPastTheEntryBound) {
  varnel::testing::StandInHttp server([](const std::string&, int n) {
    std::string body = "<ListBucketResult>";
    // The page number is part of the key, so no key comes twice and the listing cannot be stopped
    // as a repetition.
    for (int i = 0; i < 1000; ++i)
      body += fmt::format("<Contents><Key>pre/{}-{}</Key><Size>1</Size></Contents>", n, i);
    body += fmt::format(
        "<IsTruncated>true</IsTruncated><NextContinuationToken>t{}</NextContinuationToken>"
        "</ListBucketResult>",
        n);
    return varnel::testing::StandInHttp::Answer{
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n", body, "", 0};
  });
  auto listing = NewS3()->ListFiles(base::Context::background(), standIn(server.port()));
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().message(),
            "list objects: listing larger than 2000000 entries: /bucket/pre/");
  // 2,000 pages hold exactly 2,000,000 entries, which is still allowed; page 2,001 goes past the
  // bound.
  EXPECT_EQ(server.requests().size(), 2001u);
  EXPECT_LT(varnel::testing::peakResidentBytes(), std::int64_t{1536} << 20);
}

// A negative Size is no size: its object is skipped, never listed as "-4 B".
TEST(S3Listing, ANegativeSizeSkipsItsObject) {
  varnel::testing::StandInHttp server([](const std::string&, int) {
    return varnel::testing::StandInHttp::Answer{
        "HTTP/1.1 200 OK\r\n",
        "<ListBucketResult><Contents><Key>pre/bad.txt</Key><Size>-4</Size></Contents>"
        "<Contents><Key>pre/good.txt</Key><Size>5</Size></Contents></ListBucketResult>",
        "", 0};
  });
  auto listing = NewS3()->ListFiles(base::Context::background(), standIn(server.port()));
  // One bad entry must not fail the listing: the good object after it still arrives.
  ASSERT_TRUE(listing) << listing.error().message();
  ASSERT_EQ(listing->files.size(), 1u);
  EXPECT_EQ(listing->files[0].Path, "good.txt");
  EXPECT_EQ(listing->files[0].Size, 5);
  ASSERT_EQ(listing->skipped.size(), 1u);
  EXPECT_EQ(listing->skipped[0].Path, "bad.txt");
  // The skipped entry reports 0 and not the -4 received, so no negative size reaches whoever shows
  // or adds up the skipped files.
  EXPECT_EQ(listing->skipped[0].Size, 0);
  EXPECT_EQ(listing->skipped[0].Reason, "invalid size");
}

// A listing page that drips (20 bytes a second against a lowered pace of 1 KiB/s over one
// second) fails "Operation too slow" instead of holding the job.
TEST(S3Listing, ADrippingPageFailsTooSlow) {
  // The repeated piece is two blanks, which at one piece per 100 ms gives the 20 bytes a second.
  // Data keeps arriving, so a limit on silence alone would not end this transfer.
  varnel::testing::StandInHttp server([](const std::string&, int) {
    return varnel::testing::StandInHttp::Answer{"HTTP/1.1 200 OK\r\n", "<ListBucketResult>", "  ",
                                                1 << 20};
  });
  server.drip(std::chrono::milliseconds(100));
  S3Options options;
  // Shortens only the time over which the pace is measured, so the test fails the page within
  // seconds.
  options.limits.listingStall = std::chrono::seconds(1);
  auto listing = NewS3(options)->ListFiles(base::Context::background(), standIn(server.port()));
  ASSERT_FALSE(listing);
  EXPECT_NE(listing.error().message().find("Operation too slow"), std::string::npos)
      << listing.error().message();
}

// A HEAD answer's Last-Modified past what the clock holds (after 2262) is unknown, never a
// wrapped time.
TEST(S3Stat, LastModifiedBeyondTheClockIsUnknown) {
  struct Case {
    std::string header;  // "" = none
    std::string want;    // "" = unknown
  };
  // A signed 64-bit count of nanoseconds from 1970 ends in 2262. The year 2300 would wrap to about
  // 1715, a valid-looking but false date, so it has to be caught before the conversion.
  const Case cases[] = {
      {"Wed, 16 Dec 2026 09:25:00 GMT", "2026-12-16 09:25:00"},
      {"Sat, 01 Jan 2300 00:00:00 GMT", ""},
      {"Fri, 31 Dec 9999 23:59:59 GMT", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    varnel::testing::StandInHttp server([&](const std::string&, int) {
      // The answer to a HEAD has no body, but its Content-Length gives the object's size; that is
      // where the 3 checked below comes from.
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n";
      if (!c.header.empty()) head += "Last-Modified: " + c.header + "\r\n";
      return varnel::testing::StandInHttp::Answer{head, "", "", 0};
    });
    auto h = NewS3();
    // StatFile belongs to FileStater, not to Handler, hence the cast. The pointer does not own the
    // handler; h keeps it alive.
    auto* stater = dynamic_cast<FileStater*>(h.get());
    auto st = stater->StatFile(base::Context::background(), standIn(server.port()), "f.txt");
    ASSERT_TRUE(st) << st.error().message();
    // Two layers: the Result says the request worked, the optional inside it says the object
    // exists.
    ASSERT_TRUE(st->has_value());
    EXPECT_EQ((*st)->Size, 3);
    if (c.want.empty())
      EXPECT_EQ((*st)->ModTime, base::SysTime{});
    else
      EXPECT_EQ(base::formatSQLTime((*st)->ModTime), c.want);
  }
}

TEST_F(S3Peer, UnsafeKeysAreSkippedWithAReasonAndNeverBrowsed) {
  // The base has its own folder marker, which must appear neither among the files nor among the
  // skipped.
  auto ep = freshFolder(Via::Http);
  ASSERT_TRUE(put(ep, "ok.txt", "ok"));
  putRawKey(ep, prefixOf(ep) + "/C:evil");  // a drive prefix, were it written to Windows
  // A line break: an FTP destination would read a command in it. (The listing's XML reads a
  // CR as an LF.)
  putRawKey(ep, prefixOf(ep) + "/line\nbreak.txt");
  // Here the folder's name holds the line break and the file's name is harmless, so the whole path
  // must be checked, and ReadDir must not offer the folder either.
  putRawKey(ep, prefixOf(ep) + "/w\nDELE victim.txt/in.txt");
  auto listing = h_->ListFiles(ctx_, ep);
  ASSERT_TRUE(listing) << listing.error().message();
  ASSERT_EQ(listing->files.size(), 1u);
  EXPECT_EQ(listing->files[0].Path, "ok.txt");
  std::map<std::string, std::string> skipped;
  for (const auto& f : listing->skipped)
    skipped[f.Path] = f.Reason;
  EXPECT_EQ(skipped,
            (std::map<std::string, std::string>{{"C:evil", "unsafe path"},
                                                {"line\nbreak.txt", "unsafe path"},
                                                {"w\nDELE victim.txt/in.txt", "unsafe path"}}));
  auto top = h_->ReadDir(ctx_, ep, "");
  ASSERT_TRUE(top) << top.error().message();
  // ReadDir has no list of skipped entries: the three bad names are simply absent.
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ((*top)[0].Path, "ok.txt");
}

TEST_F(S3Peer, ReaderLongerThanTheDeclaredSizeFails) {
  auto ep = fresh(Via::Http);
  // Ten bytes against a declared four: the write must fail and not store the first four as if they
  // were the file.
  auto st = put(ep, "long.txt", "0123456789", 4);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("declared 4 bytes"), std::string::npos)
      << st.error().message();
}

TEST_F(S3Peer, ErrorsKeepTheServiceCodeAndMessage) {
  auto ep = fresh(Via::Https);
  auto r = read(ep, "missing.txt");
  ASSERT_FALSE(r);
  // The message names the full key, prefix included, such as "run-7/missing.txt", and not the path
  // the caller passed.
  EXPECT_EQ(r.error().message(),
            "get object " + ep.Path.substr(ep.Path.find('/') + 1) +
                "/missing.txt: api error NoSuchKey: The specified key does not exist. (HTTP 404)");

  Endpoint wrong = ep;
  wrong.User = "NOT-A-KEY";
  auto st = h_->TestConnection(ctx_, wrong);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("S3 connection test failed: "))
      << st.error().message();
  EXPECT_NE(st.error().message().find("InvalidAccessKeyId"), std::string::npos);
  // The failure is recognised from the message text, so the service's code has to survive the
  // handler's own prefix.
  EXPECT_TRUE(testing::readsAsAuthFailure(st.error().message())) << st.error().message();

  Endpoint noBucket = ep;
  // A path without a slash is a bucket alone, with no prefix.
  noBucket.Path = "no-such-bucket";
  auto listed = h_->ListFiles(ctx_, noBucket);
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().message().find("NoSuchBucket"), std::string::npos);
}

TEST_F(S3Peer, BaseWithoutBucketFailsEveryCall) {
  Endpoint ep = fresh(Via::Http);
  ep.Path = "/";
  const std::string want = "base path must contain a bucket name";
  EXPECT_EQ(h_->TestConnection(ctx_, ep).error().message(), want);
  EXPECT_EQ(h_->ListFiles(ctx_, ep).error().message(), want);
  EXPECT_EQ(h_->ReadFile(ctx_, ep, "a").error().message(), want);
  EXPECT_EQ(h_->DeleteFile(ctx_, ep, "a").error().message(), want);
  // The exception: MkdirAll succeeds even with this base, since folders here are only prefixes of
  // keys and need no creating.
  EXPECT_TRUE(h_->MkdirAll(ctx_, ep, "a"));
}

TEST_F(S3Peer, CancellationStopsCallsAndStreams) {
  auto ep = fresh(Via::Https);
  // 8 MiB leaves a stream with data still to come when it is cancelled.
  ASSERT_TRUE(put(ep, "big.bin", std::string(8 << 20, 'z')));

  testing::expectCancellationStops(*h_, ctx_, ep, "big.bin");
}

}  // namespace
}  // namespace varnel::protocol
