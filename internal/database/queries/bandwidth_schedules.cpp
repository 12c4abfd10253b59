/*
 * Stores and lists bandwidth schedules. Creating returns the complete stored row, so the caller
 * sees the timestamps the database filled in, while updating and deleting report only whether the
 * statement ran. Values are bound by position, so each brace list must follow the placeholders of
 * its statement. Both listings put the highest priority first.
 */
#include "internal/database/queries/bandwidth_schedules.hpp"

#include "internal/database/queries/record_impl.hpp"

namespace varnel::database::queries {

VN_RECORD_IMPL(BandwidthSchedule, VN_BANDWIDTH_SCHEDULE_FIELDS)

namespace {

// The timestamps are not inserted; the table's defaults fill them, and RETURNING reads them back
// in the same statement.
constexpr std::string_view kCreateBandwidthSchedule = R"(-- name: CreateBandwidthSchedule :one
INSERT INTO bandwidth_schedules
  (id, name, days, start_time, end_time, bandwidth_mbps, enabled, priority)
VALUES (?, ?, ?, ?, ?, ?, ?, ?)
RETURNING id, name, days, start_time, end_time, bandwidth_mbps, enabled, priority,
  created_at, updated_at
)";

// Replaces every editable column and renews updated_at, leaving created_at alone.
constexpr std::string_view kUpdateBandwidthSchedule = R"(-- name: UpdateBandwidthSchedule :exec
UPDATE bandwidth_schedules
SET name = ?, days = ?, start_time = ?, end_time = ?, bandwidth_mbps = ?, enabled = ?,
  priority = ?, updated_at = datetime('now')
WHERE id = ?
)";

constexpr std::string_view kDeleteBandwidthSchedule = R"(-- name: DeleteBandwidthSchedule :exec
DELETE FROM bandwidth_schedules WHERE id = ?
)";

constexpr std::string_view kListBandwidthSchedules = R"(-- name: ListBandwidthSchedules :many
SELECT id, name, days, start_time, end_time, bandwidth_mbps, enabled, priority, created_at,
  updated_at
FROM bandwidth_schedules
ORDER BY priority DESC, name ASC
)";

// Only the exact value 1 counts as enabled. Unlike the full listing there is no second sort key,
// so schedules of equal priority may come in either order.
constexpr std::string_view kListEnabledBandwidthSchedules =
    R"(-- name: ListEnabledBandwidthSchedules :many
SELECT id, name, days, start_time, end_time, bandwidth_mbps, enabled, priority, created_at,
  updated_at
FROM bandwidth_schedules
WHERE enabled = 1
ORDER BY priority DESC
)";

}  // namespace

// A duplicate id comes back as an error and leaves the existing row as it was.
base::Result<BandwidthSchedule> BandwidthScheduleQueries::CreateBandwidthSchedule(
    const base::Context& ctx, const CreateBandwidthScheduleParams& arg) const {
  return runOne<BandwidthSchedule>(db(), ctx, kCreateBandwidthSchedule,
                                   {arg.ID, arg.Name, arg.Days, arg.StartTime, arg.EndTime,
                                    arg.BandwidthMbps, arg.Enabled, arg.Priority});
}

base::Status BandwidthScheduleQueries::UpdateBandwidthSchedule(
    const base::Context& ctx, const UpdateBandwidthScheduleParams& arg) const {
  // The id goes last because its placeholder is in the WHERE clause, after the seven SET values.
  // An id that matches no row is still a success.
  return runExec(db(), ctx, kUpdateBandwidthSchedule,
                 {arg.Name, arg.Days, arg.StartTime, arg.EndTime, arg.BandwidthMbps, arg.Enabled,
                  arg.Priority, arg.ID});
}

// Deleting an unknown id also succeeds, so the status does not tell whether a row was removed.
base::Status BandwidthScheduleQueries::DeleteBandwidthSchedule(const base::Context& ctx,
                                                               const std::string& id) const {
  return runExec(db(), ctx, kDeleteBandwidthSchedule, {id});
}

base::Result<std::vector<BandwidthSchedule>> BandwidthScheduleQueries::ListBandwidthSchedules(
    const base::Context& ctx) const {
  return runMany<BandwidthSchedule>(db(), ctx, kListBandwidthSchedules, {});
}

base::Result<std::vector<BandwidthSchedule>>
BandwidthScheduleQueries::ListEnabledBandwidthSchedules(const base::Context& ctx) const {
  return runMany<BandwidthSchedule>(db(), ctx, kListEnabledBandwidthSchedules, {});
}

}  // namespace varnel::database::queries
