/*
 * Fills page data with value and label pairs for the hour and day choices.
 */
#include "internal/server/schedule_view.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace varnel::server {

namespace {

nlohmann::json range(int from, int to) {
  nlohmann::json out = nlohmann::json::array();
  for (int i = from; i <= to; ++i)
    out.push_back({{"Value", i}, {"Label", fmt::format("{:02}", i)}});
  return out;
}

}  // namespace

void addScheduleBuilderRanges(nlohmann::json& data) {
  data["HoursRange"] = range(0, 23);
  // Ends at 28, the last day that every month has.
  data["DaysRange"] = range(1, 28);
}

}  // namespace varnel::server
