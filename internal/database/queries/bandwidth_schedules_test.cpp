/*
 * Covers creating, listing, updating and deleting bandwidth schedules, and the JSON form of the
 * record. The create helper fills in a fixed window and cap, so a test states only the id, name,
 * priority and enabled flag it cares about. The names helper reduces a listing to names for order
 * checks. Both record a failure when the query fails and then go on with an empty value, so the
 * comparison that follows fails cleanly.
 */
#include "internal/database/queries/bandwidth_schedules.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/database/queries/fixture_testing.hpp"

namespace varnel::database::queries {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class BandwidthSchedulesTest : public testing::QueriesTest {
 protected:
  BandwidthSchedule create(const std::string& id, const std::string& name, std::int64_t priority,
                           std::int64_t enabled = 1) {
    auto r = q().CreateBandwidthSchedule(
        ctx, {id, name, "1,2,3", "08:00", "18:00", 5, enabled, priority});
    EXPECT_TRUE(r) << r.error().message();
    // On failure the caller gets an empty record instead of reading a missing value.
    return r.value_or(BandwidthSchedule{});
  }
  std::vector<std::string> names(const base::Result<std::vector<BandwidthSchedule>>& rows) {
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> out;
    for (const auto& r : rows.value_or(std::vector<BandwidthSchedule>{}))
      out.push_back(r.Name);
    return out;
  }
};

TEST_F(BandwidthSchedulesTest, CreateReturnsWholeRow) {
  auto s = create("s1", "Office", 3);
  EXPECT_EQ(s.ID, "s1");
  EXPECT_EQ(s.Days, "1,2,3");
  EXPECT_EQ(s.StartTime, "08:00");
  EXPECT_EQ(s.EndTime, "18:00");
  EXPECT_EQ(s.BandwidthMbps, 5);
  EXPECT_EQ(s.Enabled, 1);
  EXPECT_EQ(s.Priority, 3);
  EXPECT_EQ(s.CreatedAt.size(), 19u);
  // Both defaults are filled by the same insert, so a new row starts with equal timestamps.
  EXPECT_EQ(s.CreatedAt, s.UpdatedAt);

  // The reused id must be refused even though the other values differ.
  auto dup = q().CreateBandwidthSchedule(ctx, {"s1", "Other", "", "", "", 0, 1, 0});
  EXPECT_FALSE(dup);
}

TEST_F(BandwidthSchedulesTest, ListOrders) {
  create("a", "beta", 1);
  create("b", "alpha", 1);
  create("c", "Zulu", 5);
  // Disabled but with the highest priority: it must lead the full listing and be absent from the
  // enabled one.
  create("d", "off", 9, 0);
  // Priorities 9 and 5 come first, then the two of priority 1 by name, "alpha" before "beta",
  // against their insertion order.
  EXPECT_THAT(names(q().ListBandwidthSchedules(ctx)), ElementsAre("off", "Zulu", "alpha", "beta"));
  // Equal priorities have no name order here; only the priority order is promised.
  auto enabled = names(q().ListEnabledBandwidthSchedules(ctx));
  ASSERT_EQ(enabled.size(), 3u);
  EXPECT_EQ(enabled[0], "Zulu");
  EXPECT_THAT(enabled, UnorderedElementsAre("Zulu", "alpha", "beta"));
}

TEST_F(BandwidthSchedulesTest, UpdateAndDelete) {
  create("s1", "Office", 3);
  // Timestamps have a resolution of one second, so without back-dating an update right after the
  // insert could leave updated_at looking unchanged.
  sql("UPDATE bandwidth_schedules SET created_at = '2020-01-01 00:00:00', "
      "updated_at = '2020-01-01 00:00:00'");
  // The window from 22:00 to 06:00 runs past midnight and is stored as given; the query layer does
  // not require the end to follow the start.
  ASSERT_TRUE(q().UpdateBandwidthSchedule(ctx, {"Night", "0,6", "22:00", "06:00", 0, 0, 7, "s1"}));
  auto rows = q().ListBandwidthSchedules(ctx);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const auto& s = rows->front();
  EXPECT_EQ(s.Name, "Night");
  EXPECT_EQ(s.Days, "0,6");
  EXPECT_EQ(s.StartTime, "22:00");
  EXPECT_EQ(s.EndTime, "06:00");
  EXPECT_EQ(s.BandwidthMbps, 0);
  EXPECT_EQ(s.Enabled, 0);
  EXPECT_EQ(s.Priority, 7);
  EXPECT_EQ(s.CreatedAt, "2020-01-01 00:00:00");
  EXPECT_NE(s.UpdatedAt, "2020-01-01 00:00:00");

  // Neither call matches a row, and both still report success.
  EXPECT_TRUE(q().UpdateBandwidthSchedule(ctx, {"x", "", "", "", 0, 0, 0, "nope"}));
  EXPECT_TRUE(q().DeleteBandwidthSchedule(ctx, "nope"));
  ASSERT_TRUE(q().DeleteBandwidthSchedule(ctx, "s1"));
  EXPECT_THAT(names(q().ListBandwidthSchedules(ctx)), ::testing::IsEmpty());
}

TEST_F(BandwidthSchedulesTest, JsonForm) {
  auto empty = q().ListBandwidthSchedules(ctx);
  ASSERT_TRUE(empty);
  // No rows must serialize as an empty array, not as null.
  EXPECT_EQ(nlohmann::ordered_json(*empty).dump(), "[]");

  auto s = create("s1", "Office", 3);
  // Fixed times replace the clock's values so that the whole text can be compared.
  s.CreatedAt = s.UpdatedAt = "2026-03-05 07:08:09";
  // ordered_json keeps the insertion order of its keys, so this also pins the field order of the
  // record.
  EXPECT_EQ(nlohmann::ordered_json(s).dump(),
            R"({"id":"s1","name":"Office","days":"1,2,3","start_time":"08:00",)"
            R"("end_time":"18:00","bandwidth_mbps":5,"enabled":1,"priority":3,)"
            R"("created_at":"2026-03-05 07:08:09","updated_at":"2026-03-05 07:08:09"})");
}

}  // namespace
}  // namespace varnel::database::queries
