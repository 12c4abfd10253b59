/*
 * Runs read-only SQL over jobs and workflow nodes and returns the results as typed rows. The job
 * statements are string literals joined at compile time from a few macros, so a state count, a
 * clamped sum or a job's duration is worked out the same way wherever it appears. Each windowed
 * method turns its bounds into two arguments through windowArgs and passes them with its statement
 * to runOne, for a single row of totals, or to runMany, for a list. The transfer-node listing has
 * no window and passes no arguments.
 */
#include "internal/database/queries/analytics.hpp"

#include "internal/database/queries/record_impl.hpp"

namespace varnel::database::queries {

// The field lists come from the header, in the same order and with the same names as the columns
// selected below. Change a statement's columns and its list together.
VN_RECORD_IMPL(AnalyticsSummaryRow, VN_ANALYTICS_SUMMARY_ROW_FIELDS)
VN_RECORD_IMPL(AnalyticsDailyHistoryRow, VN_ANALYTICS_DAILY_HISTORY_ROW_FIELDS)
VN_RECORD_IMPL(AnalyticsThroughputDailyRow, VN_ANALYTICS_THROUGHPUT_DAILY_ROW_FIELDS)
VN_RECORD_IMPL(AnalyticsTopPairsRow, VN_ANALYTICS_TOP_PAIRS_ROW_FIELDS)
VN_RECORD_IMPL(AnalyticsFailureBreakdownRow, VN_ANALYTICS_FAILURE_BREAKDOWN_ROW_FIELDS)
VN_RECORD_IMPL(AnalyticsRecentFailuresRow, VN_ANALYTICS_RECENT_FAILURES_ROW_FIELDS)
VN_RECORD_IMPL(AnalyticsAvgThroughputRow, VN_ANALYTICS_AVG_THROUGHPUT_ROW_FIELDS)
VN_RECORD_IMPL(ListTransferNodeConfigsRow, VN_LIST_TRANSFER_NODE_CONFIGS_ROW_FIELDS)

namespace {

// A job's duration in whole seconds, 0 unless both times are set and the end is after the
// start. Epoch seconds rather than julianday arithmetic, whose rounding turns 1 s into 0.
#define VN_START_SECS "CAST(strftime('%s', started_at) AS INTEGER)"
// strftime returns text; without the cast the comparison below would order the two times as
// strings, not as numbers.
#define VN_END_SECS "CAST(strftime('%s', completed_at) AS INTEGER)"
// A job that ends 5 s before it starts falls to the ELSE branch and adds 0, not -5, so it cannot
// lower a total. From 10:00:00 to 10:00:01 the result is 1.
#define VN_JOB_DURATION_SECS                                        \
  "CASE WHEN started_at IS NOT NULL AND completed_at IS NOT NULL\n" \
  "    AND started_at != '' AND completed_at != ''\n"               \
  "    AND " VN_END_SECS " > " VN_START_SECS                        \
  "\n"                                                              \
  "  THEN " VN_END_SECS " - " VN_START_SECS " ELSE 0 END"
// SUM over no rows is NULL, so COALESCE turns an empty window into 0. Both arguments are pasted
// into the SQL text and must be string literals, since only adjacent literals join at compile
// time.
#define VN_COUNT_STATE(col, state) \
  "COALESCE(SUM(CASE WHEN " col " = '" state "' THEN 1 ELSE 0 END), 0)"
// A sum of byte or file counts held at the int64 range's ends: SUM fails the whole query with
// "integer overflow" once a total passes 64 bits (two jobs of the largest size). TOTAL adds in
// floating point, exact up to 2^53 (8 PiB); the cast holds what lies past the range at its end.
#define VN_SUM_CLAMPED(col)                             \
  "CAST(MAX(MIN(TOTAL(" col                             \
  "), 9223372036854775807.0), -9223372036854775808.0) " \
  "AS INTEGER)"

// With no GROUP BY this yields exactly one row even when no job matches, which suits runOne. A job
// in another state, such as RUNNING, still counts in total_jobs and in the byte and file sums, so
// the three state counts may add up to less than total_jobs.
constexpr std::string_view kAnalyticsSummary =
    "-- name: AnalyticsSummary :one\n"
    "SELECT COUNT(*) AS total_jobs,\n"
    "  " VN_COUNT_STATE("state", "COMPLETED") " AS completed_jobs,\n"
    "  " VN_COUNT_STATE("state", "FAILED") " AS failed_jobs,\n"
    "  " VN_COUNT_STATE("state", "CANCELLED") " AS cancelled_jobs,\n"
    "  " VN_SUM_CLAMPED("done_bytes") " AS total_bytes,\n"
    "  " VN_SUM_CLAMPED("done_files") " AS total_files,\n"
    "  " VN_SUM_CLAMPED("skipped_files") " AS total_skipped,\n"
    "  " VN_SUM_CLAMPED("failed_files") " AS total_failed_files\n"
    "FROM jobs\n"
    "WHERE created_at >= ?1 AND created_at <= ?2\n";

// Grouped by the creation day, the same column the window filters on. A day without jobs gets no
// row, so a caller that needs an unbroken run of days has to fill the gaps.
constexpr std::string_view kAnalyticsDailyHistory =
    "-- name: AnalyticsDailyHistory :many\n"
    "SELECT date(created_at) AS day,\n"
    "  COUNT(*) AS total_jobs,\n"
    "  " VN_COUNT_STATE("state", "COMPLETED") " AS completed,\n"
    "  " VN_COUNT_STATE("state", "FAILED") " AS failed,\n"
    "  " VN_COUNT_STATE("state", "CANCELLED") " AS cancelled,\n"
    "  " VN_SUM_CLAMPED("done_bytes") " AS bytes_transferred\n"
    "FROM jobs\n"
    "WHERE created_at >= ?1 AND created_at <= ?2\n"
    "GROUP BY date(created_at)\n"
    "ORDER BY day ASC\n";

// Grouped by the start day; jobs without a usable start time share the null day.
constexpr std::string_view kAnalyticsThroughputDaily =
    "-- name: AnalyticsThroughputDaily :many\n"
    "SELECT date(started_at) AS day,\n"
    "  " VN_SUM_CLAMPED("done_bytes") " AS bytes_transferred,\n"
    "  COUNT(*) AS job_count,\n"
    "  COALESCE(SUM(" VN_JOB_DURATION_SECS
    "), 0) AS total_duration_secs\n"
    "FROM jobs\n"
    "WHERE state = 'COMPLETED' AND created_at >= ?1 AND created_at <= ?2\n"
    "GROUP BY date(started_at)\n"
    "ORDER BY day ASC\n";

// The LEFT JOIN keeps jobs whose pair row is gone and shows them as '(deleted)'; an inner join
// would drop their bytes from the ranking. Grouping is by pair_id, so two missing pairs stay two
// rows, and pairs that share a name are not merged. The ten kept are those with the most bytes,
// not the most jobs.
constexpr std::string_view kAnalyticsTopPairs =
    "-- name: AnalyticsTopPairs :many\n"
    "SELECT j.pair_id AS pair_id,\n"
    "  COALESCE(tp.name, '(deleted)') AS pair_name,\n"
    "  COUNT(*) AS job_count,\n"
    "  " VN_COUNT_STATE("j.state", "COMPLETED") " AS completed,\n"
    "  " VN_COUNT_STATE("j.state", "FAILED") " AS failed,\n"
    "  " VN_SUM_CLAMPED("j.done_bytes") " AS total_bytes,\n"
    "  " VN_SUM_CLAMPED("j.done_files") " AS total_files\n"
    "FROM jobs j LEFT JOIN transfer_pairs tp ON tp.id = j.pair_id\n"
    "WHERE j.created_at >= ?1 AND j.created_at <= ?2\n"
    "GROUP BY j.pair_id\n"
    "ORDER BY total_bytes DESC\n"
    "LIMIT 10\n";

// Grouping is on the raw column, before COALESCE renames it: all failures with a null message form
// one group, shown as 'Unknown error'. MAX on the text time gives the latest one, because
// year-first times sort as text in time order.
constexpr std::string_view kAnalyticsFailureBreakdown =
    "-- name: AnalyticsFailureBreakdown :many\n"
    "SELECT COALESCE(error_message, 'Unknown error') AS error_text,\n"
    "  COUNT(*) AS occurrences,\n"
    "  COALESCE(MAX(created_at), '') AS last_seen\n"
    "FROM jobs\n"
    "WHERE state = 'FAILED' AND created_at >= ?1 AND created_at <= ?2\n"
    "GROUP BY error_message\n"
    "ORDER BY occurrences DESC\n"
    "LIMIT 10\n";

// A null message comes back here as empty text, not as the 'Unknown error' of the breakdown. The
// counts are coalesced too, since their record fields are plain integers rather than Value.
constexpr std::string_view kAnalyticsRecentFailures =
    "-- name: AnalyticsRecentFailures :many\n"
    "SELECT j.id, j.pair_id,\n"
    "  COALESCE(tp.name, '(deleted)') AS pair_name,\n"
    "  COALESCE(j.error_message, '') AS error_message,\n"
    "  j.attempt, j.max_attempts,\n"
    "  COALESCE(j.total_files, 0) AS total_files,\n"
    "  COALESCE(j.failed_files, 0) AS failed_files,\n"
    "  j.created_at\n"
    "FROM jobs j LEFT JOIN transfer_pairs tp ON tp.id = j.pair_id\n"
    "WHERE j.state = 'FAILED' AND j.created_at >= ?1 AND j.created_at <= ?2\n"
    "ORDER BY j.created_at DESC\n"
    "LIMIT 10\n";

// Gives the two totals and leaves the division to the caller, who must allow for total_seconds
// being 0. A completed job without a usable duration adds its bytes but no seconds, which raises
// the resulting average.
constexpr std::string_view kAnalyticsAvgThroughput =
    "-- name: AnalyticsAvgThroughput :one\n"
    "SELECT " VN_SUM_CLAMPED("done_bytes") " AS total_bytes,\n"
    "  COALESCE(SUM(" VN_JOB_DURATION_SECS
    "), 0) AS total_seconds\n"
    "FROM jobs\n"
    "WHERE state = 'COMPLETED' AND created_at >= ?1 AND created_at <= ?2\n";

#undef VN_SUM_CLAMPED
#undef VN_COUNT_STATE
#undef VN_JOB_DURATION_SECS
#undef VN_END_SECS
#undef VN_START_SECS

// The order matters: the first value binds to ?1, the lower bound, and the second to ?2, the
// upper. One helper serves all the windowed queries because their parameter types are aliases of
// one struct.
Args windowArgs(const AnalyticsWindowParams& p) {
  return {p.StartDate, p.EndDate};
}

// Takes in the transfer nodes of every workflow, so a workflow with several such nodes appears
// several times; no order is set.
constexpr std::string_view kListTransferNodeConfigs = R"(-- name: ListTransferNodeConfigs :many
SELECT workflow_id, config FROM workflow_nodes WHERE type = 'transfer'
)";

}  // namespace

// An empty window is a row of zeros, not an error.
base::Result<AnalyticsSummaryRow> AnalyticsQueries::AnalyticsSummary(
    const base::Context& ctx, const AnalyticsSummaryParams& arg) const {
  return runOne<AnalyticsSummaryRow>(db(), ctx, kAnalyticsSummary, windowArgs(arg));
}

// The rows come oldest day first.
base::Result<std::vector<AnalyticsDailyHistoryRow>> AnalyticsQueries::AnalyticsDailyHistory(
    const base::Context& ctx, const AnalyticsDailyHistoryParams& arg) const {
  return runMany<AnalyticsDailyHistoryRow>(db(), ctx, kAnalyticsDailyHistory, windowArgs(arg));
}

// The window picks jobs by creation time while the rows are keyed by start day, so a day past the
// window's end can appear.
base::Result<std::vector<AnalyticsThroughputDailyRow>> AnalyticsQueries::AnalyticsThroughputDaily(
    const base::Context& ctx, const AnalyticsThroughputDailyParams& arg) const {
  return runMany<AnalyticsThroughputDailyRow>(db(), ctx, kAnalyticsThroughputDaily,
                                              windowArgs(arg));
}

base::Result<std::vector<AnalyticsTopPairsRow>> AnalyticsQueries::AnalyticsTopPairs(
    const base::Context& ctx, const AnalyticsTopPairsParams& arg) const {
  return runMany<AnalyticsTopPairsRow>(db(), ctx, kAnalyticsTopPairs, windowArgs(arg));
}

base::Result<std::vector<AnalyticsFailureBreakdownRow>> AnalyticsQueries::AnalyticsFailureBreakdown(
    const base::Context& ctx, const AnalyticsFailureBreakdownParams& arg) const {
  return runMany<AnalyticsFailureBreakdownRow>(db(), ctx, kAnalyticsFailureBreakdown,
                                               windowArgs(arg));
}

base::Result<std::vector<AnalyticsRecentFailuresRow>> AnalyticsQueries::AnalyticsRecentFailures(
    const base::Context& ctx, const AnalyticsRecentFailuresParams& arg) const {
  return runMany<AnalyticsRecentFailuresRow>(db(), ctx, kAnalyticsRecentFailures, windowArgs(arg));
}

// Always one row, since the statement aggregates without grouping.
base::Result<AnalyticsAvgThroughputRow> AnalyticsQueries::AnalyticsAvgThroughput(
    const base::Context& ctx, const AnalyticsAvgThroughputParams& arg) const {
  return runOne<AnalyticsAvgThroughputRow>(db(), ctx, kAnalyticsAvgThroughput, windowArgs(arg));
}

base::Result<std::vector<ListTransferNodeConfigsRow>> AnalyticsQueries::ListTransferNodeConfigs(
    const base::Context& ctx) const {
  return runMany<ListTransferNodeConfigsRow>(db(), ctx, kListTransferNodeConfigs, {});
}

}  // namespace varnel::database::queries
