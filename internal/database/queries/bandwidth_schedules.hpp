/*
 * Declares the bandwidth schedule record, the parameters for writing it and the queries that use
 * them. One field list defines the record's members and their column names, while the two
 * parameter structs are separate and follow the placeholder order of their statements. Reads yield
 * whole records; updates and deletes yield only a status.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/database/queries/queries_base.hpp"

namespace varnel::database::queries {

// Each entry gives the type, the member name and the column name, which is also the JSON key. Keep
// the order in step with the column lists of the SELECT and RETURNING clauses.
#define VN_BANDWIDTH_SCHEDULE_FIELDS(X)            \
  X(std::string, ID, "id")                         \
  X(std::string, Name, "name")                     \
  X(std::string, Days, "days")                     \
  X(std::string, StartTime, "start_time")          \
  X(std::string, EndTime, "end_time")              \
  X(std::int64_t, BandwidthMbps, "bandwidth_mbps") \
  X(std::int64_t, Enabled, "enabled")              \
  X(std::int64_t, Priority, "priority")            \
  X(std::string, CreatedAt, "created_at")          \
  X(std::string, UpdatedAt, "updated_at")
VN_RECORD(BandwidthSchedule, VN_BANDWIDTH_SCHEDULE_FIELDS)

struct CreateBandwidthScheduleParams {
  std::string ID;
  std::string Name;
  std::string Days;
  std::string StartTime;
  std::string EndTime;
  std::int64_t BandwidthMbps = 0;
  // Left at 0, the schedule is stored but missing from ListEnabledBandwidthSchedules, which wants
  // exactly 1.
  std::int64_t Enabled = 0;
  std::int64_t Priority = 0;
};

// There is no partial update: a member left at its default overwrites the stored value with an
// empty text or 0.
struct UpdateBandwidthScheduleParams {
  std::string Name;
  std::string Days;
  std::string StartTime;
  std::string EndTime;
  std::int64_t BandwidthMbps = 0;
  std::int64_t Enabled = 0;
  std::int64_t Priority = 0;
  // Last here, as in the statement; callers that use a brace list depend on this position.
  std::string ID;
};

// Time windows with a bandwidth cap.
class BandwidthScheduleQueries : public virtual QueriesBase {
 public:
  base::Result<BandwidthSchedule> CreateBandwidthSchedule(
      const base::Context& ctx, const CreateBandwidthScheduleParams& arg) const;
  base::Status UpdateBandwidthSchedule(const base::Context& ctx,
                                       const UpdateBandwidthScheduleParams& arg) const;
  base::Status DeleteBandwidthSchedule(const base::Context& ctx, const std::string& id) const;
  base::Result<std::vector<BandwidthSchedule>> ListBandwidthSchedules(
      const base::Context& ctx) const;
  base::Result<std::vector<BandwidthSchedule>> ListEnabledBandwidthSchedules(
      const base::Context& ctx) const;
};

}  // namespace varnel::database::queries
