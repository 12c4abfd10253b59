#pragma once

#include <cstdint>
#include <string_view>

#include "internal/database/queries/queries.hpp"
#include "internal/http/router.hpp"
#include "internal/server/handler_env.hpp"

namespace varnel::transfer {
class Engine;
}

namespace varnel::server {

// The JSON interface of the bandwidth schedules; every successful change reloads the rules.
void addBandwidthRoutes(const HandlerEnv& env, http::Group& signedIn);

// The enabled schedules become the bandwidth manager's rules. A failed read is logged and
// leaves the rules the manager has.
void loadBandwidthSchedules(const database::queries::Queries& queries, transfer::Engine& engine);

// The number a stored schedule is tracked by in the manager: the same for the same row id
// across reloads, so an edited rule in force stays the rule in force.
std::int64_t scheduleRuleID(std::string_view rowID);

}  // namespace varnel::server
