/*
 * Checks the path helpers against tables of inputs and drives buildEndpointFromConn against a real
 * database row. The path tests need no fixture, while the endpoint tests take their database, key
 * and sealing from PagesTest. Failure cases compare the error text or its prefix, so a reworded
 * message in the code shows up here.
 */
#include "internal/server/endpoints.hpp"

#include <gtest/gtest.h>

#include "internal/server/handler_env_testing.hpp"

namespace varnel::server {
namespace {

TEST(PathHelpers, BuildFullPath) {
  struct Case {
    const char* base;
    const char* sub;
    const char* want;
  };
  // The rows cover both separators, repeated ones, and roots with and without a sub-path. "C:\"
  // and "C:" differ on purpose: only the first had a separator to keep.
  for (const Case& c : std::initializer_list<Case>{
           {"/data/", "/in", "/data/in"},
           {"/data/", "", "/data"},
           {"/data", "in/sub", "/data/in/sub"},
           {"/", "in", "/in"},
           {"/", "", "/"},
           {"//", "", "/"},
           {"\\", "", "\\"},
           {"C:\\", "in", "C:/in"},
           {"C:\\", "", "C:\\"},
           {"C:\\data\\", "", "C:\\data"},
           {"C:", "", "C:"},
           {"", "in", "/in"},
           {"", "", ""},
           {"bucket/prefix", "\\x", "bucket/prefix/x"},
       })
    EXPECT_EQ(buildFullPath(c.base, c.sub), c.want) << c.base << " + " << c.sub;
}

TEST(PathHelpers, ExtractSubpath) {
  struct Case {
    const char* base;
    const char* full;
    const char* want;
  };
  // "/database" guards against a plain prefix match with "/data". The mixed "C:\data" and
  // "C:/data/in" row succeeds only through the backslash comparison.
  for (const Case& c : std::initializer_list<Case>{
           {"/data/", "/data/in", "in"},
           {"/data", "/data/in/sub/", "in/sub"},
           {"/data", "/data", ""},
           {"/data/", "/data", ""},
           {"/", "/in", "in"},
           {"/", "/", ""},
           {"C:\\data", "C:\\data\\in", "in"},
           {"C:\\data", "C:/data/in", "in"},
           {"C:\\", "C:\\in\\x", "in\\x"},
           {"C:\\", "C:\\", ""},
           {"/data", "/other/x", "/other/x"},
           {"/data", "/database", "/database"},
           {"", "", ""},
       })
    EXPECT_EQ(extractSubpath(c.base, c.full), c.want) << c.base << " | " << c.full;
}

// For "C:\" and "in/deeper" the join gives "C:/in/deeper"; the base is trimmed to "C:", the next
// character is "/", and "in/deeper" comes back with its own separators untouched.
TEST(PathHelpers, SplitUndoesJoin) {
  for (const char* base : {"/data", "/data/", "/", "C:\\data", "C:\\"})
    for (const char* sub : {"in", "in/deeper", ""})
      EXPECT_EQ(extractSubpath(base, buildFullPath(base, sub)), sub) << base << " + " << sub;
}

TEST(PathHelpers, SubpathMayNotLeaveTheBase) {
  // "..foo" and "x..y" pass because only a whole segment equal to ".." climbs. "a/b/../../c"
  // returns to depth 0 but never goes below it.
  for (const char* ok : {"", "in", "a/../b", "./x", "..foo", "a/b/../../c", "x..y"})
    EXPECT_TRUE(checkSubpath(ok)) << ok;
  // In "in/./../.." the "." leaves the depth alone, so it runs 1, 1, 0, -1. The leading separator
  // of "/../x" makes an empty segment, which adds no depth to climb back from.
  for (const char* bad :
       {"..", "../x", "/../x", "a/../../x", "..\\x", "in/./../..", "in\r\nDELE x", "in\nx"}) {
    auto st = checkSubpath(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(), "Path must stay inside the connection's base path");
  }
}

// Inside varnel::server the name testing finds varnel::server::testing, not the GoogleTest
// namespace, so this is the fixture from handler_env_testing.hpp.
class BuildEndpoint : public testing::PagesTest {};

TEST_F(BuildEndpoint, OpensTheStoredSecretsAndJoinsTheSubpath) {
  addConnection({.id = "k1",
                 .name = "keyed",
                 .protocol = "sftp",
                 .host = "h",
                 .port = 2222,
                 .basePath = "/srv/",
                 .user = "u",
                 .password = "pw",
                 .domain = "d",
                 .authMethod = "ssh_key",
                 .sshKey = "PEM",
                 .sshPassphrase = "phrase"});
  // addConnection sealed the three secrets with key_, so the plain values expected below prove
  // that each was opened and landed in its own field.
  auto ep = buildEndpointFromConn(base::Context::background(), q(), key_, "k1", "in");
  ASSERT_TRUE(ep) << ep.error().message();
  EXPECT_EQ(ep->Protocol, "sftp");
  EXPECT_EQ(ep->Path, "/srv/in");
  EXPECT_EQ(ep->Host, "h");
  EXPECT_EQ(ep->Port, 2222);
  EXPECT_EQ(ep->User, "u");
  EXPECT_EQ(ep->Pass, "pw");
  EXPECT_EQ(ep->Domain, "d");
  EXPECT_EQ(ep->AuthMethod, "ssh_key");
  EXPECT_EQ(ep->SSHKey, "PEM");
  EXPECT_EQ(ep->SSHPassphrase, "phrase");
}

TEST_F(BuildEndpoint, Failures) {
  addConnection({.id = "plain", .name = "plain", .basePath = "/srv"});
  auto missing = buildEndpointFromConn(base::Context::background(), q(), key_, "nope", "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("connection not found: "))
      << missing.error().message();

  auto outside = buildEndpointFromConn(base::Context::background(), q(), key_, "plain", "../etc");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "Path must stay inside the connection's base path");

  struct Case {
    const char* column;
    const char* prefix;
  };
  for (const Case& c :
       {Case{"password", "decrypting password: "}, Case{"ssh_key", "decrypt ssh key: "},
        Case{"ssh_passphrase", "decrypt ssh passphrase: "}}) {
    // The columns are cleared first because the secrets are opened in a fixed order: a bad
    // password left from the previous round would fail before the ssh key was reached. The literal
    // did not come from seal(), so opening it must fail.
    ASSERT_TRUE(db_->execScript(base::Context::background(),
                                "UPDATE connections SET password = '', ssh_key = '', "
                                "ssh_passphrase = ''; UPDATE connections SET " +
                                    std::string(c.column) + " = 'bm90IHNlYWxlZA==';"));
    auto ep = buildEndpointFromConn(base::Context::background(), q(), key_, "plain", "");
    ASSERT_FALSE(ep) << c.column;
    EXPECT_TRUE(ep.error().message().starts_with(c.prefix)) << ep.error().message();
  }
}

}  // namespace
}  // namespace varnel::server
