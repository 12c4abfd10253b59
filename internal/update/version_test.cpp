/*
 * Pins down how versions are read and compared, and how a status is written as JSON and offered as
 * a link. The tables hold mostly edge cases, where a malformed value must fall back to 0 or to no
 * link.
 */
#include "internal/update/version.hpp"

#include <gtest/gtest.h>

#include "internal/update/status.hpp"

namespace varnel::update {
namespace {

// Unreadable pieces do not reject a version: "1.x.5" reads as 1.0.5 and so beats 1.0.4. The suffix
// is cut before the dots are split, so "1.2.3-rc1.9" is 1.2.3.
TEST(Version, Comparison) {
  struct Case {
    std::string candidate, current;
    bool newer;
  } cases[] = {
      {"v1.3.0", "1.2.0", true},
      {"1.2.0-beta", "1.2.0", false},
      {"1.10.0", "1.9.9", true},
      {"1.2", "1.2.0", false},
      {"2", "1.9.9", true},
      {"V1.3.0", "1.2.0", false},  // "V1" is unreadable and counts as 0
      {"", "1.2.0", false},
      {"1.2.0", "1.2.0", false},
      {"1.2.1", "1.2.0", true},
      {"1.1.9", "1.2.0", false},
      {"1.3.0.7", "1.3.0", false},  // pieces after the third are ignored
      {"1.x.5", "1.0.4", true},
      {"vv2.0.0", "1.0.0", false},  // only one "v" is dropped
      {"1.2.3-rc1.9", "1.2.2", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isNewer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

TEST(Version, Parse) {
  EXPECT_EQ(parseVersion("v1.3.0-rc1"), (std::array<std::int64_t, 3>{1, 3, 0}));
  EXPECT_EQ(parseVersion("10.20"), (std::array<std::int64_t, 3>{10, 20, 0}));
  // The first piece overflows 64 bits and becomes 0, while the pieces after it are still read.
  EXPECT_EQ(parseVersion("99999999999999999999.1.2"), (std::array<std::int64_t, 3>{0, 1, 2}));
}

TEST(CheckStatus, JsonBeforeAndAfterACheck) {
  CheckStatus s;
  s.Current = "1.2.0";
  EXPECT_EQ(s.json(),
            "{\"update_available\":false,\"current_version\":\"1.2.0\",\"latest_version\":\"\","
            "\"last_check\":\"0001-01-01T00:00:00Z\"}\n");

  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // With the zone set to UTC, the local time in last_check ends in "Z" on any machine.
  s.Available = true;
  s.Latest = "1.3.0";
  s.ReleaseDate = "2026-12-01";
  s.DownloadURL = "https://example.org/get?a=1&b=<2>";
  s.Changelog = "fixes";
  s.LastCheck = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + std::chrono::hours{16} +
                std::chrono::milliseconds{500};
  s.Error = "x";
  EXPECT_EQ(s.json(),
            "{\"update_available\":true,\"current_version\":\"1.2.0\",\"latest_version\":\"1.3.0\","
            "\"release_date\":\"2026-12-01\",\"download_url\":"
            "\"https://example.org/get?a=1\\u0026b=\\u003c2\\u003e\",\"changelog\":\"fixes\","
            "\"last_check\":\"2026-12-14T16:00:00.5Z\",\"error\":\"x\"}\n");
}

TEST(CheckStatus, OnlyHttpsDownloadsAreLinks) {
  struct Case {
    std::string url;
    bool link;
  } cases[] = {
      {"https://example.org/varnel-1.3.0.zip", true},
      {"HTTPS://example.org/x", true},
      {"http://example.org/x", false},
      {"javascript:alert(1)", false},
      {"//example.org/x", false},
      {"https://", false},
      {" https://example.org/x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isSafeDownloadURL(c.url), c.link) << c.url;
    CheckStatus s;
    s.DownloadURL = c.url;
    // An accepted address comes back unchanged, with its upper-case scheme kept.
    EXPECT_EQ(s.downloadLink(), c.link ? c.url : "") << c.url;
  }
}

}  // namespace
}  // namespace varnel::update
