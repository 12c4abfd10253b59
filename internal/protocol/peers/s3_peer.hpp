#pragma once

// The s3rver of tests/peers, started on first use (HTTPS and plain HTTP), fresh key prefixes in
// its bucket and their contract targets. Include it in one source file of each executable that
// tests S3.

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <atomic>
#include <string>
#include <vector>

#include "internal/protocol/contract_testing.hpp"
#include "internal/protocol/curl/curl_util.hpp"
#include "internal/protocol/peers/curl_peer.hpp"
#include "internal/protocol/s3.hpp"
#include "internal/testing/loopback.hpp"

namespace varnel::protocol::testing::s3peer {

inline CurlPeer& server() {
  static CurlPeer peer("s3-server.sh");
  return peer;
}

enum class Via { Https, HttpsNoScheme, Http };

// A new, empty key prefix in the peer's bucket as the base.
inline Endpoint fresh(Via via) {
  static std::atomic<int> n{0};
  auto& s = server();
  Endpoint ep;
  ep.Protocol = "s3";
  std::string host = s.get("HOST") + ":";
  switch (via) {
    case Via::Https:
      ep.Host = "https://" + host + s.get("HTTPS_PORT");
      break;
    case Via::HttpsNoScheme:
      ep.Host = host + s.get("HTTPS_PORT");
      break;
    case Via::Http:
      ep.Host = "http://" + host + s.get("HTTP_PORT");
      break;
  }
  ep.User = s.get("USER");
  ep.Pass = s.get("PASS");
  ep.Path = s.get("BUCKET") + "/run-" + std::to_string(++n);
  return ep;
}

// Puts an empty object under its raw key, bypassing the handler's path rules.
inline void putRawKey(const Endpoint& ep, const std::string& key) {
  auto b = protocol::s3::parseBucket(ep.Path).value();
  auto t = curl::Transfer::open(base::Context::background(), {});
  protocol::s3::prepare(*t, protocol::s3::client(ep, b), "PUT", key, {}, protocol::s3::kEmptyHash);
  curl_easy_setopt(t->easy(), CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(t->easy(), CURLOPT_INFILESIZE_LARGE, curl_off_t{0});
  ASSERT_TRUE(t->perform());
  ASSERT_EQ(t->status(), 200);
}

inline std::string prefixOf(const Endpoint& ep) {
  return ep.Path.substr(ep.Path.find('/') + 1);
}

// A new, empty folder: a prefix that holds only its folder marker.
inline Endpoint freshFolder(Via via) {
  Endpoint ep = fresh(via);
  putRawKey(ep, prefixOf(ep) + "/");
  return ep;
}

inline ContractTarget target(std::string name, Via via) {
  ContractTarget t;
  t.name = std::move(name);
  t.handler = [] { return NewS3(); };
  t.fresh = [via] { return freshFolder(via); };
  t.writeAt = false;
  t.hasDirectories = false;
  t.testFindsMissingBase = false;
  // s3rver checks the access key id but not the signature, so the wrong key is the key id.
  t.wrongPassword = [](Endpoint ep) {
    ep.User = "NOT-A-KEY";
    return ep;
  };
  t.refused = [](Endpoint ep) {
    ep.Host = "http://127.0.0.1:" + std::to_string(varnel::testing::freePort());
    return ep;
  };
  return t;
}

// A stand-in for the service on the port, over plain HTTP, with the prefix "pre" in the bucket
// "bucket" as the base.
inline Endpoint standIn(int port) {
  Endpoint ep;
  ep.Protocol = "s3";
  ep.Host = "http://127.0.0.1:" + std::to_string(port);
  ep.User = ep.Pass = "K";
  ep.Path = "bucket/pre";
  return ep;
}

// The targets of the contract and of the engine's suites over it: HTTPS (the address without
// its scheme) and plain HTTP.
inline std::vector<ContractTarget> contractTargets() {
  return {target("Https", Via::HttpsNoScheme), target("Http", Via::Http)};
}

}  // namespace varnel::protocol::testing::s3peer
