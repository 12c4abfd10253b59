/*
 * Tests Marshal and Unmarshal through their public interface. They pin the exact text of the
 * format, the way doubles are printed, a full round trip, what reading tolerates and which error
 * each kind of bad input gives. The records are filled by position, so reordering members in the
 * header shifts the values given here.
 */
#include "internal/backup/document.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace varnel::backup {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Compares the whole text, so key order, indentation and null lists are all fixed by it. No e-mail
// settings are set, and the expected text has no email_settings key.
TEST(Document, MarshalWritesKeysInOrderNullListsAndEscapes) {
  BackupData d;
  d.Version = "1";
  d.ExportedAt = "2026-03-05T10:00:00.5Z";
  d.Workflows = {{"w1", "A<b>&c", "", 1}};
  // The first rule has an empty PairID and must come out without pair_id; the second has one and
  // must show it.
  d.NotificationRules = {{"global", "", 0, 1, 0}, {"r1", "p1", 1, 1, 1}};
  auto text = Marshal(d);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, R"({
  "version": "1",
  "exported_at": "2026-03-05T10:00:00.5Z",
  "connections": null,
  "transfer_pairs": null,
  "workflows": [
    {
      "id": "w1",
      "name": "A\u003cb\u003e\u0026c",
      "description": "",
      "enabled": 1
    }
  ],
  "workflow_nodes": null,
  "workflow_edges": null,
  "bandwidth_schedules": null,
  "settings": null,
  "notification_rules": [
    {
      "id": "global",
      "on_success": 0,
      "on_failure": 1,
      "on_warning": 0
    },
    {
      "id": "r1",
      "pair_id": "p1",
      "on_success": 1,
      "on_failure": 1,
      "on_warning": 1
    }
  ]
})");
}

// Covers both paths of the double writer: 10, -3 and 0 go out as integers, while 12.5, 0.1 and
// 1e21 stay doubles, the last because it is beyond the int64_t range.
TEST(Document, FloatsAreWrittenInTheirShortestForm) {
  struct Case {
    double value;
    std::string text;
  } cases[] = {{10, "10"}, {-3, "-3"}, {0, "0"}, {12.5, "12.5"}, {0.1, "0.1"}, {1e21, "1e+21"}};
  for (const auto& c : cases) {
    BackupData d;
    d.Version = "1";
    d.WorkflowNodes = {{"n", "w", "log", "L", "{}", c.value, 0}};
    auto text = Marshal(d);
    ASSERT_TRUE(text);
    // The comma and newline after the number pin its end; without them "10" would also match
    // "10.0".
    EXPECT_THAT(*text, HasSubstr("\"position_x\": " + c.text + ",\n")) << c.value;
    auto back = Unmarshal(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->WorkflowNodes[0].PositionX, c.value);
  }
}

TEST(Document, RoundTripKeepsEveryField) {
  BackupData d;
  d.Version = "1";
  d.ExportedAt = "2026-03-05T10:00:00Z";
  d.Connections = {
      {"c1", "NAS", "sftp", "h", 22, "/b", "u", "pw", "dom", "n", 1, "key", "PEM", "pp"}};
  d.TransferPairs = {{"p1", "Nightly", "c1", "c2", "sftp", "/a", "local", "/b", "sync_mirror",
                      "0 2 * * *", 0, 1, "*.txt", "*.tmp", "2026-01-01", "2026-02-01"}};
  d.Workflows = {{"w1", "Flow", "desc", 0}};
  // Config is JSON kept as a string, so its quotes are escaped on writing and must come back
  // unchanged. The positions cover a fraction and a negative whole number.
  d.WorkflowNodes = {{"n1", "w1", "log", "Log", R"({"message":"a"})", 12.5, -3}};
  d.WorkflowEdges = {{"e1", "w1", "n1", "n2", "yes", 2}};
  d.BandwidthSchedules = {{"s1", "Office", "1,2", "08:00", "18:00", 50, 1, 3}};
  d.Settings = {{"priority_ratio", "70"}};
  d.EmailSettings = BackupEmail{"smtp", 587, "a@b", "Me", "u", "pw", "starttls", "x@y", 1};
  d.NotificationRules = {{"r1", "p1", 1, 0, 1}};
  auto text = Marshal(d);
  ASSERT_TRUE(text);
  auto back = Unmarshal(*text);
  ASSERT_TRUE(back) << back.error().message();
  // The defaulted operator== compares member by member, including the nested lists and the
  // optional, so a newly added member is compared without changing this line.
  EXPECT_EQ(*back, d);
}

// A null list and an absent one both read as empty, unknown keys are ignored at the top level and
// inside an entry, and a version other than kDocumentVersion is accepted.
TEST(Document, ReadingIsLenient) {
  auto d = Unmarshal(R"({"version":"7","connections":null,"unknown":{"x":1},
                         "workflows":[{"id":"w","extra":true}]})");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Version, "7");
  EXPECT_TRUE(d->Connections.empty());
  EXPECT_TRUE(d->TransferPairs.empty());
  ASSERT_EQ(d->Workflows.size(), 1u);
  EXPECT_EQ(d->Workflows[0].ID, "w");
  EXPECT_FALSE(d->EmailSettings.has_value());
}

// The cases fail at successive stages: parsing, the top-level shape, then the type of a value or
// list. The last three are well formed but leave Version empty, so they get the other message.
TEST(Document, ReadingErrors) {
  struct Case {
    std::string doc;
    std::string prefix;
  } cases[] = {
      {"not json", "invalid backup JSON: "},
      {R"([1,2])", "invalid backup JSON: "},
      {R"({"version":1})", "invalid backup JSON: "},
      {R"({"version":"1","connections":[{"port":"22"}]})", "invalid backup JSON: "},
      {R"({"version":"1","workflow_nodes":[{"position_x":"a"}]})", "invalid backup JSON: "},
      {R"({"version":"1","settings":{"key":"a"}})", "invalid backup JSON: "},
      {R"({"version":"1","connections":[{"port":1.5}]})", "invalid backup JSON: "},
      {R"({"version":""})", "missing backup version"},
      {R"({"connections":[]})", "missing backup version"},
      {"null", "missing backup version"},
  };
  for (const auto& c : cases) {
    auto d = Unmarshal(c.doc);
    ASSERT_FALSE(d) << c.doc;
    EXPECT_THAT(d.error().message(), StartsWith(c.prefix)) << c.doc;
  }
  // The prefix alone would not show which value was wrong, so this checks that the message also
  // names the key.
  EXPECT_THAT(Unmarshal(R"({"version":"1","connections":[{"port":"22"}]})").error().message(),
              HasSubstr("\"port\""));
}

}  // namespace
}  // namespace varnel::backup
