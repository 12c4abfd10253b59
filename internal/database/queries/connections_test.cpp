/*
 * Tests the connection queries against a migrated database, driving them through the fixture's q()
 * and reading the rows back. They cover the full row returned by a create, rejected inserts,
 * unknown ids, the base place that is kept once saved, updates, and list order and filtering. Raw
 * SQL from the fixture sets up states the query methods do not offer, such as old timestamps.
 */
#include "internal/database/queries/connections.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/database/queries/fixture_testing.hpp"

namespace varnel::database::queries {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ConnectionsTest : public testing::QueriesTest {
 protected:
  // Builds a valid create argument in member order; only id, name and enabled vary, and the host
  // is derived from the id ("c1" gives "host-c1"). Enabled defaults to 1 here, while the struct
  // itself defaults to 0. The last value, the base's real path, is empty so that a test can record
  // one later.
  CreateConnectionParams params(const std::string& id, const std::string& name,
                                std::int64_t enabled = 1) {
    return {id,       name,    "sftp",  "host-" + id, 2222,  "/base",  "user", "pw",
            "domain", "notes", enabled, "ssh_key",    "key", "phrase", ""};
  }
  // ASSERT_TRUE returns from this helper only, so after a failed insert the calling test still
  // runs on and fails at its own checks.
  void create(const std::string& id, const std::string& name, std::int64_t enabled = 1) {
    auto r = q().CreateConnection(ctx, params(id, name, enabled));
    ASSERT_TRUE(r) << r.error().message();
  }
};

std::vector<std::string> names(const std::vector<Connection>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows)
    out.push_back(r.Name);
  return out;
}

TEST_F(ConnectionsTest, CreateReturnsTheWholeRow) {
  auto c = q().CreateConnection(ctx, params("c1", "one"));
  ASSERT_TRUE(c) << c.error().message();
  // Values follow the record's field list, not the parameter struct: the empty string after
  // enabled is tested_at, and both timestamps are CreatedAt because one insert sets them to the
  // same second.
  Connection want{"c1",         "one",        "sftp",    "host-c1", 2222,     "/base",
                  "user",       "pw",         "domain",  "notes",   1,        "",
                  c->CreatedAt, c->CreatedAt, "ssh_key", "key",     "phrase", ""};
  EXPECT_EQ(*c, want);
  EXPECT_EQ(c->CreatedAt.size(), 19u);  // datetime('now')

  auto got = q().GetConnection(ctx, "c1");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want);

  // ordered_json keeps insertion order; the plain json type sorts its keys, which would hide a
  // change in field order.
  nlohmann::ordered_json j = *got;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items())
    keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("id", "name", "protocol", "host", "port", "base_path", "username",
                                "password", "domain", "notes", "enabled", "tested_at", "created_at",
                                "updated_at", "auth_method", "ssh_key", "ssh_passphrase",
                                "base_real_path"));
  EXPECT_EQ(j["port"], 2222);
}

TEST_F(ConnectionsTest, DuplicateNameFailsAndChangesNothing) {
  create("c1", "same");
  auto dup = q().CreateConnection(ctx, params("c2", "same"));
  ASSERT_FALSE(dup);
  // A constraint failure must stay distinct from NoRows, which callers read as "not found".
  EXPECT_FALSE(dup.error().is(base::ErrorKind::NoRows));
  EXPECT_THAT(dup.error().message(), ::testing::HasSubstr("UNIQUE"));
  // The name is unused here, so the protocol value is what gets this insert refused.
  auto bad = q().CreateConnection(ctx, [&] {
    auto p = params("c3", "other");
    p.Protocol = "gopher";
    return p;
  }());
  ASSERT_FALSE(bad);
  // Only c1 remains, so neither refused insert left a row behind.
  EXPECT_EQ(*q().CountConnections(ctx), 1);
}

TEST_F(ConnectionsTest, UnknownIds) {
  auto get = q().GetConnection(ctx, "nope");
  ASSERT_FALSE(get);
  EXPECT_TRUE(get.error().is(base::ErrorKind::NoRows));
  UpdateConnectionParams up;
  up.Name = "x";
  up.Protocol = "local";
  up.ID = "nope";
  auto upd = q().UpdateConnection(ctx, up);
  ASSERT_FALSE(upd);
  EXPECT_TRUE(upd.error().is(base::ErrorKind::NoRows));
  // These two return no row, so matching nothing counts as success, unlike the get and the update
  // above.
  EXPECT_TRUE(q().DeleteConnection(ctx, "nope"));
  EXPECT_TRUE(q().UpdateConnectionTestedAt(ctx, "nope"));
}

// A first run records the place of a base that has none; a saved place stays until a save.
TEST_F(ConnectionsTest, RecordingABasePlaceKeepsOneSaved) {
  create("c1", "first");
  ASSERT_TRUE(q().RecordConnectionBaseRealPath(ctx, "c1", "/real/one"));
  ASSERT_TRUE(q().RecordConnectionBaseRealPath(ctx, "c1", "/real/two"));
  auto c = q().GetConnection(ctx, "c1");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->BaseRealPath, "/real/one");
}

TEST_F(ConnectionsTest, UpdateSetsFieldsAndKeepsIdentity) {
  create("c1", "old");
  // Timestamps have one-second resolution, so an update right after the create could store an
  // equal updated_at. Moving both back to 2020 makes the later comparison certain.
  sql("UPDATE connections SET created_at = '2020-01-01 00:00:00', "
      "updated_at = '2020-01-01 00:00:00'");
  UpdateConnectionParams up{"new", "smb", "h2",       445, "/share", "u2",          "p2", "WORK",
                            "n2",  0,     "password", "",  "",       "/real/share", "c1"};
  auto c = q().UpdateConnection(ctx, up);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->ID, "c1");
  EXPECT_EQ(c->Name, "new");
  EXPECT_EQ(c->Protocol, "smb");
  EXPECT_EQ(c->Host, "h2");
  EXPECT_EQ(c->Port, 445);
  EXPECT_EQ(c->BasePath, "/share");
  EXPECT_EQ(c->Username, "u2");
  EXPECT_EQ(c->Password, "p2");
  EXPECT_EQ(c->Domain, "WORK");
  EXPECT_EQ(c->Notes, "n2");
  EXPECT_EQ(c->Enabled, 0);
  EXPECT_EQ(c->AuthMethod, "password");
  EXPECT_EQ(c->SshKey, "");
  EXPECT_EQ(c->SshPassphrase, "");
  EXPECT_EQ(c->BaseRealPath, "/real/share");
  EXPECT_EQ(c->TestedAt, "");
  EXPECT_EQ(c->CreatedAt, "2020-01-01 00:00:00");
  // Comparing as text works because the format is fixed width with the largest unit first.
  EXPECT_GT(c->UpdatedAt, "2020-01-01 00:00:00");

  // Moved back again, so that updated_at can equal tested_at only if the next call writes both.
  sql("UPDATE connections SET updated_at = '2020-01-01 00:00:00'");
  ASSERT_TRUE(q().UpdateConnectionTestedAt(ctx, "c1"));
  auto t = q().GetConnection(ctx, "c1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->TestedAt.size(), 19u);
  EXPECT_EQ(t->UpdatedAt, t->TestedAt);
}

TEST_F(ConnectionsTest, ListsSortByBytesAndFilterEnabled) {
  create("c1", "alpha", 0);
  create("c2", "Zeta", 0);
  create("c3", "beta", 0);
  auto all = q().ListConnections(ctx);
  ASSERT_TRUE(all);
  // Byte order puts 'Z' (0x5A) before 'a' (0x61); a case-insensitive sort would give alpha, beta,
  // Zeta.
  EXPECT_THAT(names(*all), ElementsAre("Zeta", "alpha", "beta"));
  auto none = q().ListEnabledConnections(ctx);
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());

  // Leaves c2 (Zeta) disabled, so the filter has a row to drop.
  sql("UPDATE connections SET enabled = 1 WHERE id IN ('c1', 'c3')");
  auto enabled = q().ListEnabledConnections(ctx);
  ASSERT_TRUE(enabled);
  EXPECT_THAT(names(*enabled), ElementsAre("alpha", "beta"));

  ASSERT_TRUE(q().DeleteConnection(ctx, "c1"));
  // Three rows less the deleted c1; the count includes the disabled c2.
  EXPECT_EQ(*q().CountConnections(ctx), 2);
}

}  // namespace
}  // namespace varnel::database::queries
