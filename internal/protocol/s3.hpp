#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/protocol/curl/curl_util.hpp"
#include "internal/protocol/handler.hpp"

namespace varnel::protocol {

struct S3Options {
  // Keys per listing page (the service's own maximum is 1000).
  int pageSize = 1000;
  // A stream of unknown length is uploaded in parts of this size (at least 5 MiB); so is a
  // file above multipartThreshold (one request carries at most 5 GiB), in parts no smaller
  // than a ten-thousandth of it (the service's most).
  std::size_t partSize = 8 << 20;
  std::int64_t multipartThreshold = std::int64_t{64} << 20;
  curl::Limits limits{std::chrono::seconds(30), std::chrono::seconds(30)};
  // The first wait before a failed abort of a multi-part upload is tried again; each next
  // wait is twice the one before.
  std::chrono::milliseconds abortRetryWait = std::chrono::seconds(1);
};

std::shared_ptr<Handler> NewS3(S3Options options);

namespace s3 {

struct Bucket {
  std::string bucket;
  std::string prefix;
};

// "backups-bucket/nightly" -> {"backups-bucket", "nightly"}; one leading and one trailing
// "/" are dropped; "base path must contain a bucket name" when nothing is left.
base::Result<Bucket> parseBucket(std::string_view path);
// The object key of a relative path below the prefix.
std::string fullPrefix(std::string_view prefix, std::string_view rel);

// How one call reaches the bucket.
struct Client {
  std::string region;      // "us-east-1" when the endpoint's Domain is empty
  std::string accessKey;   // User
  std::string secretKey;   // Pass
  std::string endpoint;    // scheme and authority, no trailing "/"
  bool pathStyle = false;  // bucket in the path (custom endpoints) or in the host name
  std::string bucket;
};

Client client(const Endpoint& ep, const Bucket& b);

using Query = std::vector<std::pair<std::string, std::string>>;

// The address of a key (empty: the bucket) with the query sorted and RFC 3986-encoded, as
// the signature's canonical request needs it.
std::string objectUrl(const Client& c, std::string_view key, Query query);

// Sets up a signed request on a reset transfer. payloadHash is the hex SHA-256 of the body
// or "UNSIGNED-PAYLOAD"; extra headers are signed too; amzDate (tests only) fixes the
// signing time.
void prepare(curl::Transfer& t, const Client& c, const char* method, std::string_view key,
             Query query, std::string_view payloadHash,
             std::initializer_list<std::string> extraHeaders = {}, std::string_view amzDate = {});

// One page of a ListObjectsV2 answer.
struct Page {
  std::vector<FileInfo> objects;  // Path holds the full key; ModTime unknown beyond the clock
  std::vector<std::string> prefixes;
  std::string next;  // the continuation token when the answer is truncated
};

// The page of a listing answer; "malformed listing answer" when it is no XML document.
base::Result<Page> parseListing(std::string_view body);

inline constexpr std::string_view kEmptyHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

}  // namespace s3
}  // namespace varnel::protocol
