#pragma once

#include <gtest/gtest.h>

#include <string>

#include "internal/base/random.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/database/queries/queries.hpp"
#include "internal/protocol/handler.hpp"

namespace varnel::transfer::testing {

// Stores a connection to the endpoint's server and account, its base the endpoint's path and
// its password sealed under credentialKey; the new row's id, or "" when it could not be made.
inline std::string storeConnection(const database::queries::Queries& q,
                                   const protocol::Endpoint& ep, const std::string& credentialKey) {
  database::queries::CreateConnectionParams p;
  p.ID = base::newUUID();
  p.Name = ep.Protocol + " " + p.ID;
  p.Protocol = ep.Protocol;
  p.Host = ep.Host;
  p.Port = ep.Port;
  p.BasePath = ep.Path;
  p.Username = ep.User;
  p.Password = ep.Pass.empty() ? "" : *crypto::Encrypt(ep.Pass, credentialKey);
  p.Domain = ep.Domain;
  p.AuthMethod = ep.AuthMethod;
  p.Enabled = 1;
  auto conn = q.CreateConnection(base::Context::background(), p);
  EXPECT_TRUE(conn) << conn.error().message();
  return conn ? conn->ID : "";
}

// Stores an enabled pair of the two stored connections and paths; the new row's id, or "" when
// it could not be made.
inline std::string storePair(const database::queries::Queries& q, const std::string& name,
                             const std::string& src, const std::string& srcPath,
                             const std::string& dst, const std::string& dstPath,
                             const std::string& mode) {
  database::queries::CreateTransferPairParams p;
  p.ID = base::newUUID();
  p.Name = name;
  p.SrcConnectionID = src;
  p.SrcPath = srcPath;
  p.DstConnectionID = dst;
  p.DstPath = dstPath;
  p.SrcProtocol = p.DstProtocol = "local";  // informational; the connections decide
  p.Mode = mode;
  p.Enabled = 1;
  auto pair = q.CreateTransferPair(base::Context::background(), p);
  EXPECT_TRUE(pair) << pair.error().message();
  return pair ? pair->ID : "";
}

}  // namespace varnel::transfer::testing
