#pragma once

#include <string>
#include <string_view>

#include "internal/base/timefmt.hpp"
#include "internal/http/router.hpp"
#include "internal/server/handler_env.hpp"

namespace varnel::server {

// The analytics page and its three JSON routes (report, file search, filter lists).
void addAnalyticsRoutes(const HandlerEnv& env, http::Group& signedIn);

// The report's window for a period text ("24h", "7d", "30d", "90d", "all", "custom"; others
// as "7d"); custom bounds are taken as given, an empty one defaulting like "7d".
struct AnalyticsWindow {
  std::string start;
  std::string end;
};
AnalyticsWindow analyticsWindow(std::string_view period, std::string_view start,
                                std::string_view end, base::SysTime now);

// The LIKE pattern of a search text: "*" and "?" become "%" and "_"; without any wildcard
// the text is wrapped in "%" for a substring search.
std::string searchPattern(std::string_view query);

}  // namespace varnel::server
