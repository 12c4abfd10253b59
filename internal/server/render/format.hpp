#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/time_source.hpp"
#include "internal/base/timefmt.hpp"

// The formatters the pages show values with (computed into the view models in C++).
namespace varnel::server {

// "0 B", "1023 B", "1.5 KB", "1.0 MB" ... "2048.0 TB".
std::string formatBytes(std::int64_t bytes);
// Integers as they are, floating-point numbers cut to their integer part, anything else
// "0 B".
std::string formatBytes(const nlohmann::json& value);

// Elapsed time between two stored times ("1h 30m", "5m 3s", "42s", "<1s"); an empty end
// means now; "—" when the start is empty or a time does not parse.
std::string formatDuration(std::string_view start, std::string_view end,
                           base::SysTime now = base::systemNow());

// Percentage done, truncated, at most 100; 0 when total is 0 or less.
int jobProgress(std::int64_t done, std::int64_t total);

}  // namespace varnel::server
