/*
 * Checks the layout Table produces and the short forms in which byte counts, job states and ids
 * are displayed, each against a list of inputs and expected texts.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/varnel/dbcommand.hpp"
#include "cmd/varnel/table.hpp"

namespace varnel::cli {
namespace {

TEST(Table, AlignsColumnsToTheWidestCellPlusTwo) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string want;
  };
  // In the first case "longer name" has 11 characters, so "NAME" is followed by 11 + 2 - 4 = 9
  // blanks.
  const Case cases[] = {
      {"columns",
       {"ID\tNAME\tON", "1\tlonger name\tyes"},
       "ID  NAME         ON\n1   longer name  yes\n"},
      {"last cell never padded", {"a\tlong last cell", "bbb\tx"}, "a    long last cell\nbbb  x\n"},
      {"empty cells keep their column", {"\t\tz", "x\t\tz"}, "     z\nx    z\n"},
      {"characters, not bytes", {"é\tb", "ab\tc"}, "é   b\nab  c\n"},
      {"a line without tabs", {"only", "a\tb"}, "only\na  b\n"},
      {"line ends split lines", {"a\tb\nlonger\tc\n"}, "a       b\nlonger  c\n"},
  };
  for (const auto& c : cases) {
    Table t;
    for (const auto& line : c.lines)
      t.add(line);
    EXPECT_EQ(t.render(), c.want) << c.name;
  }
  EXPECT_EQ(Table().render(), "");
}

TEST(DisplayForms, BytesAndStates) {
  // The unit is chosen before rounding: 1048575 is still below 1048576, so it stays in KB and
  // rounds up to 1024.0. Negative counts stay in bytes.
  const std::pair<std::int64_t, const char*> bytes[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741824, "1.0 GB"},
      {5905580032, "5.5 GB"},
      {-5, "-5 B"},
  };
  for (const auto& [n, want] : bytes)
    EXPECT_EQ(fmtBytes(n), want) << n;

  // Only FAILED is shown in capitals, whatever its case was; a state not known, such as QUEUED,
  // passes through unchanged.
  const std::pair<const char*, const char*> states[] = {
      {"PENDING", "pending"},     {"PRE_CHECK", "pending"},   {"RUNNING", "running"},
      {"COMPLETED", "completed"}, {"CANCELLED", "cancelled"}, {"FAILED", "FAILED"},
      {"failed", "FAILED"},       {"QUEUED", "QUEUED"},
  };
  for (const auto& [state, want] : states)
    EXPECT_EQ(stateIcon(state), want) << state;
  // Cut to 8 characters; a shorter id is returned whole.
  EXPECT_EQ(shortID("0123456789abcdef"), "01234567");
  EXPECT_EQ(shortID("abc"), "abc");
}

}  // namespace
}  // namespace varnel::cli
