#pragma once

#include <nlohmann/json_fwd.hpp>

// The page data of the schedule builder (partials/schedule_builder.html), shared by the pair
// form and the workflow trigger picker.
namespace varnel::server {

// Sets "HoursRange" (0 to 23, labels of two digits) and "DaysRange" (1 to 28).
void addScheduleBuilderRanges(nlohmann::json& data);

}  // namespace varnel::server
