/*
 * Keeps the bandwidth schedules in the database and hands the enabled ones to the transfer engine.
 * Create and update read their JSON body through ScheduleBody, which answers with the first error
 * it finds, and then write the row. After each successful write the whole set of enabled rows is
 * read again and replaces the engine's rules, so the database stays the source and the engine
 * holds a copy. The list answer joins the two: rows from the database, the active rule from the
 * engine.
 */
#include "internal/server/handlers_bandwidth.hpp"

#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/random.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/log/log.hpp"
#include "internal/server/json_body.hpp"
#include "internal/server/json_error.hpp"
#include "internal/transfer/engine/engine.hpp"

namespace varnel::server {

namespace {

using nlohmann::ordered_json;
namespace q = database::queries;

// The seven values of a create or update body.
struct ScheduleBody {
  std::string name, days, start, end;
  std::int64_t mbps = 0;
  int enabled = 0, priority = 0;

  // The error to answer; empty when the body reads.
  std::string parse(std::string_view text) {
    // Checks run from the shape of the body to the times and then the ranges, and the first
    // failure is the one answered. Callers must not use the fields unless the result is empty, as
    // some may already be filled.
    JsonBody body;
    if (!body.parse(text) ||
        !body.texts(
            {{"name", &name}, {"days", &days}, {"start_time", &start}, {"end_time", &end}}) ||
        !body.integer("enabled", enabled))
      return "invalid request";
    // A time outside the clock would wrap when the rule turns it into minutes.
    for (auto [key, text] : {std::pair{"start_time", &start}, std::pair{"end_time", &end}}) {
      if (!base::clockMinutes(*text)) return fmt::format("{} {}", key, base::kOutsideTheDay);
    }
    // Held to the range of int, so the cast to int when the rules are loaded loses nothing for a
    // row written here.
    if (auto bad = bounded(body, "priority", priority, std::numeric_limits<int>::min(),
                           std::numeric_limits<int>::max());
        !bad.empty())
      return bad;
    // The lower bound is the type's own minimum, so only the upper limit narrows the value.
    return bounded(body, "bandwidth_mbps", mbps, std::numeric_limits<std::int64_t>::min(),
                   transfer::kMaxBandwidthMBps);
  }

 private:
  // The error for a whole-number member outside its range; empty when it reads.
  template <typename T>
  static std::string bounded(const JsonBody& body, std::string_view key, T& out, T lo, T hi) {
    switch (body.integerIn(key, out, lo, hi)) {
      case JsonBody::Range::In:
        return "";
      case JsonBody::Range::Below:
        return fmt::format("{} must be at least {}", key, lo);
      case JsonBody::Range::Above:
        return fmt::format("{} must be at most {}", key, hi);
      // Leaves the switch for the general message, since a range would not explain a value that is
      // no whole number.
      case JsonBody::Range::NotInteger:
        break;
    }
    return "invalid request";
  }
};

ordered_json okBody() {
  return ordered_json{{"status", "ok"}};
}

// To be called after a write has succeeded; before it, the engine would be given the old rows
// again.
void reload(const HandlerEnv& env) {
  loadBandwidthSchedules(env.queries, *env.engine);
}

void handleList(const HandlerEnv& env, http::Request& req, http::Response& res) {
  auto rows = env.queries.ListBandwidthSchedules(req.ctx);
  if (!rows) {
    log::error().err(rows.error()).msg("Failed to list bandwidth schedules");
    return env.jsonResp(res, 500, errorOnly("failed to list schedules"));
  }
  // An explicit array, so that having no schedules answers [] and not null.
  ordered_json list = ordered_json::array();
  for (const auto& row : *rows)
    list.push_back(row);
  env.jsonOrdered(res, 200,
                  ordered_json{{"active_rule", env.engine->GetActiveScheduleRule()},
                               {"schedules", std::move(list)},
                               {"status", "ok"}});
}

void handleCreate(const HandlerEnv& env, http::Request& req, http::Response& res) {
  ScheduleBody b;
  if (auto bad = b.parse(req.body); !bad.empty()) return env.jsonResp(res, 400, errorOnly(bad));
  // Checked apart from parse, which does not ask for a name.
  if (b.name.empty()) return env.jsonResp(res, 400, errorOnly("name is required"));
  // Filled by position. Several neighbours are all strings, so swapping two of them would still
  // compile and store the values in the wrong columns.
  q::CreateBandwidthScheduleParams p{base::newUUID(), b.name, b.days,    b.start,
                                     b.end,           b.mbps, b.enabled, b.priority};
  auto row = env.queries.CreateBandwidthSchedule(req.ctx, p);
  if (!row) {
    log::error().err(row.error()).msg("Failed to create bandwidth schedule");
    return env.jsonResp(res, 500, errorOnly("failed to create schedule"));
  }
  reload(env);
  log::info().str("id", row->ID).str("name", row->Name).msg("Bandwidth schedule created");
  // Returns the row as the database gave it back, which tells the caller the new id.
  env.jsonOrdered(res, 200, ordered_json{{"schedule", *row}, {"status", "ok"}});
}

void handleUpdate(const HandlerEnv& env, http::Request& req, http::Response& res) {
  const std::string id = req.pathParam("id");
  ScheduleBody b;
  if (auto bad = b.parse(req.body); !bad.empty()) return env.jsonResp(res, 400, errorOnly(bad));
  // Here the id comes last, unlike in the create parameters, where it is first.
  q::UpdateBandwidthScheduleParams p{b.name, b.days,    b.start,    b.end,
                                     b.mbps, b.enabled, b.priority, id};
  if (auto st = env.queries.UpdateBandwidthSchedule(req.ctx, p); !st) {
    log::error().err(st.error()).str("id", id).msg("Failed to update bandwidth schedule");
    return env.jsonResp(res, 500, errorOnly("failed to update schedule"));
  }
  reload(env);
  log::info().str("id", id).str("name", b.name).msg("Bandwidth schedule updated");
  env.jsonOrdered(res, 200, okBody());
}

void handleDelete(const HandlerEnv& env, http::Request& req, http::Response& res) {
  const std::string id = req.pathParam("id");
  // The engine is reloaded only when the delete worked; otherwise its rules stay as they were.
  if (auto st = env.queries.DeleteBandwidthSchedule(req.ctx, id); !st) {
    log::error().err(st.error()).str("id", id).msg("Failed to delete bandwidth schedule");
    return env.jsonResp(res, 500, errorOnly("failed to delete schedule"));
  }
  reload(env);
  log::info().str("id", id).msg("Bandwidth schedule deleted");
  env.jsonOrdered(res, 200, okBody());
}

}  // namespace

std::int64_t scheduleRuleID(std::string_view rowID) {
  // Row ids are texts; the first eight bytes of their digest make a number that stays the
  // same for the row while names and list positions change.
  std::string digest = base::sha256(rowID);
  std::uint64_t v = 0;
  // Copies the bytes instead of casting the pointer, which keeps clear of alignment and aliasing
  // rules. The number follows the machine's byte order, so it can differ between platforms for the
  // same row.
  std::memcpy(&v, digest.data(), sizeof v);
  // Clears the top bit so the id is never negative: eight bytes of 0xff give the largest signed
  // 64-bit value, not -1.
  return static_cast<std::int64_t>(v & 0x7fffffffffffffffULL);
}

// Replaces the engine's rules with the rows now enabled. A schedule that was disabled or deleted
// drops out by being absent from the new list.
void loadBandwidthSchedules(const database::queries::Queries& queries, transfer::Engine& engine) {
  // Runs on the background context and not the request's, so a client that hangs up after its
  // write does not stop the reload.
  auto rows = queries.ListEnabledBandwidthSchedules(base::Context::background());
  if (!rows) {
    log::error().err(rows.error()).msg("Failed to load bandwidth schedules");
    // Returns before the engine is touched, so a failed read leaves the earlier rules in force
    // instead of clearing them.
    return;
  }
  std::vector<transfer::ScheduleRule> rules;
  rules.reserve(rows->size());
  for (const auto& row : *rows) {
    transfer::ScheduleRule rule;
    rule.ID = scheduleRuleID(row.ID);
    rule.Name = row.Name;
    rule.Days = transfer::ParseDays(row.Days);
    rule.StartTime = row.StartTime;
    rule.EndTime = row.EndTime;
    rule.BandwidthMBps = row.BandwidthMbps;
    rule.Priority = static_cast<int>(row.Priority);
    rules.push_back(std::move(rule));
  }
  // Taken before the move below, after which the size of rules can no longer be relied on.
  auto count = static_cast<std::int64_t>(rules.size());
  engine.UpdateSchedules(std::move(rules));
  log::info().integer("rules", count).msg("Loaded bandwidth schedules");
}

void addBandwidthRoutes(const HandlerEnv& env, http::Group& signedIn) {
  auto shared = std::make_shared<const HandlerEnv>(env);
  signedIn.get("/api/bandwidth-schedules", bindEnv<handleList>(shared));
  signedIn.post("/api/bandwidth-schedules", bindEnv<handleCreate>(shared));
  // The placeholder name must stay "id", as the update and delete handlers look it up by that
  // name.
  signedIn.post("/api/bandwidth-schedules/{id}", bindEnv<handleUpdate>(shared));
  signedIn.post("/api/bandwidth-schedules/{id}/delete", bindEnv<handleDelete>(shared));
}

}  // namespace varnel::server
