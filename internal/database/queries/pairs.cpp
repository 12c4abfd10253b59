/*
 * Holds the SQL for transfer pairs and the thin methods that run it. Statements returning a pair
 * share one column list, so a created, updated, fetched or listed pair comes back as the same full
 * record. Create and update use RETURNING and need no second read, while delete and the schedule
 * switches report just a status. Two separate columns govern scheduling: enabled is written by
 * create and update, schedule_enabled by the four switch statements.
 */
#include "internal/database/queries/pairs.hpp"

#include "internal/database/queries/record_impl.hpp"

namespace varnel::database::queries {

VN_RECORD_IMPL(TransferPair, VN_TRANSFER_PAIR_FIELDS)

namespace {

// "recursive" is an SQL keyword and must stay quoted.
#define VN_PAIR_COLUMNS                                                                           \
  "id, name, description, src_protocol, src_host, src_port, src_path, src_user, src_key_ref,\n"   \
  "  dst_protocol, dst_host, dst_port, dst_path, dst_user, dst_key_ref, conflict_policy,\n"       \
  "  delete_source, file_pattern, \"recursive\", max_file_size, schedule, enabled, created_at,\n" \
  "  updated_at, src_pass, src_domain, dst_pass, dst_domain, src_connection_id,\n"                \
  "  dst_connection_id, mode, schedule_enabled, filter_include, filter_exclude,\n"                \
  "  filter_date_after, filter_date_before"

constexpr std::string_view kCountTransferPairs = R"(-- name: CountTransferPairs :one
SELECT COUNT(*) FROM transfer_pairs
)";

// Ordinary literals are used here because a macro is not expanded inside a raw string, and the
// column list is joined in by literal concatenation. Fifteen of the 36 columns are written; the
// other 21, schedule_enabled among them, take their table defaults and are reported back by
// RETURNING.
constexpr std::string_view kCreateTransferPair =
    "-- name: CreateTransferPair :one\n"
    "INSERT INTO transfer_pairs (id, name, src_connection_id, src_protocol, src_path,\n"
    "  dst_connection_id, dst_protocol, dst_path, mode, schedule, enabled, filter_include,\n"
    "  filter_exclude, filter_date_after, filter_date_before)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
    "RETURNING " VN_PAIR_COLUMNS "\n";

// Names only transfer_pairs. The pairs test expects the pair's jobs and their files to go too,
// which therefore rests on the database schema and not on this text.
constexpr std::string_view kDeleteTransferPair = R"(-- name: DeleteTransferPair :exec
DELETE FROM transfer_pairs WHERE id = ?
)";

// Pairs with an empty schedule are skipped and keep both their switch and their updated_at.
constexpr std::string_view kDisableAllSchedules = R"(-- name: DisableAllSchedules :exec
UPDATE transfer_pairs SET schedule_enabled = 0, updated_at = datetime('now') WHERE schedule != ''
)";

// Unlike the bulk form, this has no condition on schedule, so the switch of a pair with an empty
// schedule can be changed too.
constexpr std::string_view kDisablePairSchedule = R"(-- name: DisablePairSchedule :exec
UPDATE transfer_pairs SET schedule_enabled = 0, updated_at = datetime('now') WHERE id = ?
)";

// Does not restore what was set before a bulk disable: a scheduled pair that had been switched off
// on its own is turned on as well. The enabled column is untouched, so a disabled pair still stays
// out of the scheduled list.
constexpr std::string_view kEnableAllSchedules = R"(-- name: EnableAllSchedules :exec
UPDATE transfer_pairs SET schedule_enabled = 1, updated_at = datetime('now') WHERE schedule != ''
)";

constexpr std::string_view kEnablePairSchedule = R"(-- name: EnablePairSchedule :exec
UPDATE transfer_pairs SET schedule_enabled = 1, updated_at = datetime('now') WHERE id = ?
)";

constexpr std::string_view kGetTransferPair =
    "-- name: GetTransferPair :one\n"
    "SELECT " VN_PAIR_COLUMNS
    "\n"
    "FROM transfer_pairs WHERE id = ?\n";

// All three conditions must hold. A pair with enabled = 1 and schedule_enabled = 1 but schedule ''
// is left out.
constexpr std::string_view kListScheduledPairs =
    "-- name: ListScheduledPairs :many\n"
    "SELECT " VN_PAIR_COLUMNS
    "\n"
    "FROM transfer_pairs WHERE enabled = 1 AND schedule_enabled = 1 AND schedule != ''\n";

// Pairs with equal names have no defined order among themselves, since name is the sole sort key.
constexpr std::string_view kListTransferPairs =
    "-- name: ListTransferPairs :many\n"
    "SELECT " VN_PAIR_COLUMNS
    "\n"
    "FROM transfer_pairs ORDER BY name\n";

// schedule_enabled is not in the SET list, so editing a pair, even its schedule, keeps the switch
// as it was. When no row has the id, RETURNING yields nothing and the caller gets a NoRows error.
constexpr std::string_view kUpdateTransferPair =
    "-- name: UpdateTransferPair :one\n"
    "UPDATE transfer_pairs SET name = ?, src_connection_id = ?, src_protocol = ?, src_path = ?,\n"
    "  dst_connection_id = ?, dst_protocol = ?, dst_path = ?, mode = ?, schedule = ?,\n"
    "  enabled = ?, filter_include = ?, filter_exclude = ?, filter_date_after = ?,\n"
    "  filter_date_before = ?, updated_at = datetime('now')\n"
    "WHERE id = ?\n"
    "RETURNING " VN_PAIR_COLUMNS "\n";

#undef VN_PAIR_COLUMNS

}  // namespace

base::Result<std::int64_t> PairQueries::CountTransferPairs(const base::Context& ctx) const {
  return runOneInt(db(), ctx, kCountTransferPairs, {});
}

base::Result<TransferPair> PairQueries::CreateTransferPair(
    const base::Context& ctx, const CreateTransferPairParams& arg) const {
  // Same order as the INSERT column list. Most of these values are strings, so the compiler would
  // not notice two of them trading places.
  return runOne<TransferPair>(
      db(), ctx, kCreateTransferPair,
      {arg.ID, arg.Name, arg.SrcConnectionID, arg.SrcProtocol, arg.SrcPath, arg.DstConnectionID,
       arg.DstProtocol, arg.DstPath, arg.Mode, arg.Schedule, arg.Enabled, arg.FilterInclude,
       arg.FilterExclude, arg.FilterDateAfter, arg.FilterDateBefore});
}

base::Status PairQueries::DeleteTransferPair(const base::Context& ctx, std::string_view id) const {
  return runExec(db(), ctx, kDeleteTransferPair, {id});
}

base::Status PairQueries::DisableAllSchedules(const base::Context& ctx) const {
  return runExec(db(), ctx, kDisableAllSchedules, {});
}

base::Status PairQueries::DisablePairSchedule(const base::Context& ctx, std::string_view id) const {
  return runExec(db(), ctx, kDisablePairSchedule, {id});
}

base::Status PairQueries::EnableAllSchedules(const base::Context& ctx) const {
  return runExec(db(), ctx, kEnableAllSchedules, {});
}

base::Status PairQueries::EnablePairSchedule(const base::Context& ctx, std::string_view id) const {
  // Succeeds even if no row has this id; a caller who must know whether the pair exists has to
  // look it up.
  return runExec(db(), ctx, kEnablePairSchedule, {id});
}

base::Result<TransferPair> PairQueries::GetTransferPair(const base::Context& ctx,
                                                        std::string_view id) const {
  return runOne<TransferPair>(db(), ctx, kGetTransferPair, {id});
}

base::Result<std::vector<TransferPair>> PairQueries::ListScheduledPairs(
    const base::Context& ctx) const {
  return runMany<TransferPair>(db(), ctx, kListScheduledPairs, {});
}

base::Result<std::vector<TransferPair>> PairQueries::ListTransferPairs(
    const base::Context& ctx) const {
  return runMany<TransferPair>(db(), ctx, kListTransferPairs, {});
}

base::Result<TransferPair> PairQueries::UpdateTransferPair(
    const base::Context& ctx, const UpdateTransferPairParams& arg) const {
  // ID goes last, because its mark stands in the WHERE clause after the fourteen SET values.
  return runOne<TransferPair>(
      db(), ctx, kUpdateTransferPair,
      {arg.Name, arg.SrcConnectionID, arg.SrcProtocol, arg.SrcPath, arg.DstConnectionID,
       arg.DstProtocol, arg.DstPath, arg.Mode, arg.Schedule, arg.Enabled, arg.FilterInclude,
       arg.FilterExclude, arg.FilterDateAfter, arg.FilterDateBefore, arg.ID});
}

}  // namespace varnel::database::queries
