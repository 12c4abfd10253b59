/*
 * Pins the exact texts and numbers of the formatters with tables of inputs. The rows sit at the
 * edges where the result changes form: unit limits, an end before its start, mixed time layouts
 * and products too large for 64 bits.
 */
#include "internal/server/render/format.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/timefmt.hpp"

namespace varnel::server {
namespace {

TEST(Format, Bytes) {
  // The value is JSON so that one table covers both overloads. A string of digits, null and true
  // are not numbers and give "0 B", and a negative count keeps the unit B whatever its size.
  struct Case {
    nlohmann::json value;
    std::string text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {-5000, "-5000 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {std::int64_t(3) << 30, "3.0 GB"},
      {std::int64_t(2) << 50, "2048.0 TB"},
      {1536.9, "1.5 KB"},
      {"1536", "0 B"},
      {nullptr, "0 B"},
      {true, "0 B"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(formatBytes(c.value), c.text) << c.value.dump();
}

TEST(Format, Duration) {
  // A fixed now keeps the rows with an empty end independent of the real clock.
  auto now = *base::parseSQLTime("2026-04-25 12:00:00");
  // The two ends may use different layouts: 10:00:00+02:00 is 08:00:00Z, so an end of 08:00:30Z
  // gives 30s. A blank before the offset is refused.
  struct Case {
    std::string start, end, text;
  } cases[] = {
      {"", "", "\u2014"},
      {"2026-04-25 10:00:00", "2026-04-25 10:00:00", "<1s"},
      {"2026-04-25 10:00:00", "2026-04-25 11:30:59", "1h 30m"},
      {"2026-04-25 10:00:00", "2026-04-25 09:00:00", "<1s"},
      {"2026-04-25 10:00:00", "2026-04-25 10:00:42", "42s"},
      {"2026-04-25 10:00:00", "2026-04-25 10:05:03", "5m 3s"},
      {"2026-04-25T10:00:00Z", "2026-04-25T10:00:09", "9s"},
      {"2026-04-25 10:00:00+02:00", "2026-04-25 08:00:30Z", "30s"},
      {"2026-04-25 11:59:00", "", "1m 0s"},  // running: up to now
      {"2026-04-25 10:00:00.5", "2026-04-25 10:00:01", "<1s"},
      {"yesterday", "", "\u2014"},
      {"2026-02-30 10:00:00", "", "\u2014"},
      {"2026-04-25 10:00:00", "later", "\u2014"},
      {"2026-04-25 10:00:00 +02:00", "", "\u2014"},
      // Beyond the clock: no time, never a wrapped one.
      {"2026-04-25 10:00:00", "9999-12-31 00:00:00", "\u2014"},
      {"1600-01-01T00:00:00Z", "2026-04-25 10:00:00", "\u2014"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(formatDuration(c.start, c.end, now), c.text) << c.start << " / " << c.end;
}

TEST(Format, JobProgress) {
  // For the last two rows done * 100 does not fit in 64 bits. The first of them returns early
  // because done equals total; the second needs the long double path and must stay at 99.
  struct Case {
    std::int64_t done, total;
    int percent;
  } cases[] = {{5, 0, 0},
               {3, 4, 75},
               {7, 5, 100},
               {1, 3, 33},
               {0, 10, 0},
               {5, -1, 0},
               {std::int64_t(1) << 62, std::int64_t(1) << 62, 100},
               {(std::int64_t(1) << 62) - 1, std::int64_t(1) << 62, 99}};
  for (const auto& c : cases)
    EXPECT_EQ(jobProgress(c.done, c.total), c.percent) << c.done << "/" << c.total;
}

}  // namespace
}  // namespace varnel::server
