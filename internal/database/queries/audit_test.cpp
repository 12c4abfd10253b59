/*
 * Exercises the audit log queries against a test database: inserting, filtering, paging, counting,
 * and listing distinct actions and resources. A Filter is expanded into the positional parameters
 * of the list query and of the count query, so both statements see the same conditions. The
 * fixture's insert helper adds a row and then back-dates it, because the insert statement takes no
 * timestamp. Its list helper runs both queries and compares them, so each filter case also checks
 * the count. The expected ids rely on the rows being numbered from 1 in insertion order.
 */
#include "internal/database/queries/audit.hpp"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/database/queries/fixture_testing.hpp"

namespace varnel::database::queries {
namespace {

using ::testing::ElementsAre;

// An empty member leaves that column unrestricted, so Filter{} matches the whole log.
struct Filter {
  std::string resource{}, action{}, from{}, to{}, search{};
};

// The parameters are positional, so a value is repeated for each place where the statement uses
// it: twice for the plain filters, three times for the search text. Limit and offset come last.
// Swapping two neighbours would still compile where the types agree, and would filter on the wrong
// column.
ListAuditLogsParams listParams(const Filter& f, std::int64_t limit = 50, std::int64_t offset = 0) {
  return {f.resource, f.resource, f.action, f.action, f.from, f.from, f.to,
          f.to,       f.search,   f.search, f.search, limit,  offset};
}

// Same order as listParams without the paging pair. The two must change together, or the count
// stops describing the listed rows.
CountAuditLogsParams countParams(const Filter& f) {
  return {f.resource, f.resource, f.action, f.action, f.from,  f.from,
          f.to,       f.to,       f.search, f.search, f.search};
}

class AuditTest : public testing::QueriesTest {
 protected:
  void insert(const std::string& action, const std::string& resource, const std::string& username,
              const std::string& entity, const std::string& createdAt) {
    // ASSERT_TRUE in a helper returns from the helper only; the calling test runs on with the
    // failure recorded.
    ASSERT_TRUE(q().InsertAuditLog(
        ctx, {"u1", username, action, resource, "rid", entity, "detail", "127.0.0.1"}));
    // The highest id belongs to the row just added, so this moves only that row to the wanted
    // time.
    sql("UPDATE audit_log SET created_at = ? WHERE id = (SELECT MAX(id) FROM audit_log)",
        {createdAt});
  }
  // Ids of the listed rows, checking that the count agrees with an unpaged list.
  std::vector<std::int64_t> list(const Filter& f) {
    // A limit of 1000 is far above the rows these cases insert, so the page is the full result and
    // its size can be compared with the count.
    auto rows = q().ListAuditLogs(ctx, listParams(f, 1000));
    EXPECT_TRUE(rows) << rows.error().message();
    auto n = q().CountAuditLogs(ctx, countParams(f));
    EXPECT_TRUE(n) << n.error().message();
    std::vector<std::int64_t> out;
    for (const auto& r : rows.value_or(std::vector<ListAuditLogsRow>{}))
      out.push_back(r.ID);
    // The fallback of -1 can't equal a size, so a failed count is not mistaken for an empty
    // result.
    EXPECT_EQ(n.value_or(-1), static_cast<std::int64_t>(out.size()));
    return out;
  }
};

TEST_F(AuditTest, InsertAndReadBack) {
  ASSERT_TRUE(q().InsertAuditLog(
      ctx, {"u1", "admin", "create", "connection", "c1", "NAS", "made", "10.0.0.1"}));
  auto rows = q().ListAuditLogs(ctx, listParams({}));
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  const auto& r = rows->front();
  EXPECT_EQ(r.ID, 1);
  EXPECT_EQ(r.UserID, "u1");
  EXPECT_EQ(r.Username, "admin");
  EXPECT_EQ(r.Action, "create");
  EXPECT_EQ(r.Resource, "connection");
  EXPECT_EQ(r.ResourceID, "c1");
  EXPECT_EQ(r.EntityName, "NAS");
  EXPECT_EQ(r.Detail, "made");
  EXPECT_EQ(r.IpAddress, "10.0.0.1");
  // A timestamp such as "2026-03-01 09:00:00" has 19 characters; the exact time depends on the
  // clock and is not compared.
  EXPECT_EQ(r.CreatedAt.size(), 19u);
}

TEST_F(AuditTest, Filters) {
  // The trailing numbers are the row ids used in the expected lists. Rows 3 and 4 sit one second
  // apart across midnight to test the date bounds.
  insert("create", "connection", "Admin", "Office NAS", "2026-03-01 09:00:00");  // 1
  insert("delete", "connection", "admin", "abc", "2026-03-02 10:00:00");         // 2
  insert("create", "pair", "OPERATOR", "Backup", "2026-03-03 23:59:59");         // 3
  insert("login", "", "", "", "2026-03-04 00:00:00");                            // 4

  struct Case {
    const char* name;
    Filter filter;
    std::vector<std::int64_t> want;
  };
  // Expected ids run from newest to oldest. The bounds behave like text comparison: "2026-03-03"
  // is a prefix of, and so less than, "2026-03-03 23:59:59", which drops row 3 when used as the
  // upper bound, while "2026-03-02" as the lower bound still admits row 2 at 10:00.
  const Case cases[] = {
      {"none", {}, {4, 3, 2, 1}},
      {"resource", {.resource = "connection"}, {2, 1}},
      {"action", {.action = "create"}, {3, 1}},
      {"resource and action", {.resource = "connection", .action = "create"}, {1}},
      {"bare date lower bound", {.from = "2026-03-02"}, {4, 3, 2}},
      {"inclusive upper bound", {.to = "2026-03-03 23:59:59"}, {3, 2, 1}},
      {"bare date upper bound excludes that day", {.to = "2026-03-03"}, {2, 1}},
      {"search ignores case, username", {.search = "operator"}, {3}},
      {"search ignores case, entity", {.search = "nas"}, {1}},
      {"search either column", {.search = "admin"}, {2, 1}},
      {"underscore is a wildcard", {.search = "a_c"}, {2}},
      {"percent is a wildcard", {.search = "o%n"}, {1}},
      {"no match", {.search = "zzz"}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(list(c.filter), c.want) << c.name;
}

TEST_F(AuditTest, PagesOfOneSecondNeverOverlap) {
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(q().InsertAuditLog(ctx, {"", "", "update", "pair", "", "", "", ""}));
  }
  // With one shared timestamp the time can't order the rows, so stable pages depend on the id as
  // tie-break.
  sql("UPDATE audit_log SET created_at = '2026-03-05 07:08:09'");

  auto second = q().ListAuditLogs(ctx, listParams({}, 50, 50));
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_EQ(second->size(), 50u);
  // Ids descend from 120: the first page holds 120 to 71, the second 70 to 21.
  EXPECT_EQ(second->front().ID, 70);
  EXPECT_EQ(second->back().ID, 21);

  // The insert reports false for an id already seen, which exposes overlap; the final size of 120
  // exposes gaps. The offsets 0, 50 and 100 give pages of 50, 50 and 20 rows.
  std::set<std::int64_t> seen;
  for (std::int64_t offset = 0; offset < 150; offset += 50) {
    auto page = q().ListAuditLogs(ctx, listParams({}, 50, offset));
    ASSERT_TRUE(page);
    for (const auto& r : *page)
      EXPECT_TRUE(seen.insert(r.ID).second) << r.ID;
  }
  EXPECT_EQ(seen.size(), 120u);
  auto n = q().CountAuditLogs(ctx, countParams({}));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 120);
}

TEST_F(AuditTest, DistinctActionsAndResources) {
  auto actions = q().GetAuditLogActions(ctx);
  auto resources = q().GetAuditLogResources(ctx);
  ASSERT_TRUE(actions && resources);
  EXPECT_TRUE(actions->empty());
  EXPECT_TRUE(resources->empty());

  // "create" and "pair" each occur twice, so the lists must drop duplicates as well as sort.
  insert("update", "pair", "a", "", "2026-03-01 00:00:00");
  insert("create", "connection", "a", "", "2026-03-01 00:00:00");
  insert("create", "pair", "a", "", "2026-03-01 00:00:00");
  // The session service writes only user and action.
  sql("INSERT INTO audit_log (user_id, action) VALUES ('u1', 'login')");

  actions = q().GetAuditLogActions(ctx);
  resources = q().GetAuditLogResources(ctx);
  ASSERT_TRUE(actions && resources);
  EXPECT_THAT(*actions, ElementsAre("create", "login", "update"));
  // The login row has no resource, and no blank entry appears for it here.
  EXPECT_THAT(*resources, ElementsAre("connection", "pair"));
}

}  // namespace
}  // namespace varnel::database::queries
