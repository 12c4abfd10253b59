/*
 * Declares the row types and the query class behind the job analytics. Each result type starts as
 * a field list macro of type, member name and column name; VN_RECORD takes the list here and
 * VN_RECORD_IMPL takes the same list in the source file, so a column is described in one place.
 * The windowed methods share one parameter struct under a separate alias each. Failures come back
 * through base::Result, and an empty window is a success with zeros or an empty list.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/database/queries/queries_base.hpp"

namespace varnel::database::queries {

// A window of job creation times, both bounds inclusive, compared as text with created_at.
struct AnalyticsWindowParams {
  // Write both bounds in the form of created_at, "YYYY-MM-DD HH:MM:SS", because the comparison is
  // between strings.
  std::string StartDate;
  // A bare "2026-03-31" would leave out all jobs of that day that carry a time: "2026-03-31
  // 08:00:00" is the longer string and sorts after it. Use "2026-03-31 23:59:59" to take in the
  // whole day.
  std::string EndDate;
};
using AnalyticsSummaryParams = AnalyticsWindowParams;
using AnalyticsDailyHistoryParams = AnalyticsWindowParams;
using AnalyticsThroughputDailyParams = AnalyticsWindowParams;
using AnalyticsTopPairsParams = AnalyticsWindowParams;
using AnalyticsFailureBreakdownParams = AnalyticsWindowParams;
using AnalyticsRecentFailuresParams = AnalyticsWindowParams;
using AnalyticsAvgThroughputParams = AnalyticsWindowParams;

// Aggregates keep the database's untyped values (Value); the analytics page converts them.

#define VN_ANALYTICS_SUMMARY_ROW_FIELDS(X)  \
  X(std::int64_t, TotalJobs, "total_jobs")  \
  X(Value, CompletedJobs, "completed_jobs") \
  X(Value, FailedJobs, "failed_jobs")       \
  X(Value, CancelledJobs, "cancelled_jobs") \
  X(Value, TotalBytes, "total_bytes")       \
  X(Value, TotalFiles, "total_files")       \
  X(Value, TotalSkipped, "total_skipped")   \
  X(Value, TotalFailedFiles, "total_failed_files")
// Members follow the order of the list, and the tests fill rows by position, so moving an entry
// changes what such an initialiser means.
VN_RECORD(AnalyticsSummaryRow, VN_ANALYTICS_SUMMARY_ROW_FIELDS)

#define VN_ANALYTICS_DAILY_HISTORY_ROW_FIELDS(X) \
  X(Value, Day, "day")                           \
  X(std::int64_t, TotalJobs, "total_jobs")       \
  X(Value, Completed, "completed")               \
  X(Value, Failed, "failed")                     \
  X(Value, Cancelled, "cancelled")               \
  X(Value, BytesTransferred, "bytes_transferred")
VN_RECORD(AnalyticsDailyHistoryRow, VN_ANALYTICS_DAILY_HISTORY_ROW_FIELDS)

#define VN_ANALYTICS_THROUGHPUT_DAILY_ROW_FIELDS(X) \
  X(Value, Day, "day")                              \
  X(Value, BytesTransferred, "bytes_transferred")   \
  X(std::int64_t, JobCount, "job_count")            \
  X(Value, TotalDurationSecs, "total_duration_secs")
VN_RECORD(AnalyticsThroughputDailyRow, VN_ANALYTICS_THROUGHPUT_DAILY_ROW_FIELDS)

#define VN_ANALYTICS_TOP_PAIRS_ROW_FIELDS(X) \
  X(std::string, PairID, "pair_id")          \
  X(std::string, PairName, "pair_name")      \
  X(std::int64_t, JobCount, "job_count")     \
  X(Value, Completed, "completed")           \
  X(Value, Failed, "failed")                 \
  X(Value, TotalBytes, "total_bytes")        \
  X(Value, TotalFiles, "total_files")
VN_RECORD(AnalyticsTopPairsRow, VN_ANALYTICS_TOP_PAIRS_ROW_FIELDS)

#define VN_ANALYTICS_FAILURE_BREAKDOWN_ROW_FIELDS(X) \
  X(std::string, ErrorText, "error_text")            \
  X(std::int64_t, Occurrences, "occurrences")        \
  X(Value, LastSeen, "last_seen")
VN_RECORD(AnalyticsFailureBreakdownRow, VN_ANALYTICS_FAILURE_BREAKDOWN_ROW_FIELDS)

#define VN_ANALYTICS_RECENT_FAILURES_ROW_FIELDS(X) \
  X(std::string, ID, "id")                         \
  X(std::string, PairID, "pair_id")                \
  X(std::string, PairName, "pair_name")            \
  X(std::string, ErrorMessage, "error_message")    \
  X(std::int64_t, Attempt, "attempt")              \
  X(std::int64_t, MaxAttempts, "max_attempts")     \
  X(std::int64_t, TotalFiles, "total_files")       \
  X(std::int64_t, FailedFiles, "failed_files")     \
  X(std::string, CreatedAt, "created_at")
VN_RECORD(AnalyticsRecentFailuresRow, VN_ANALYTICS_RECENT_FAILURES_ROW_FIELDS)

#define VN_ANALYTICS_AVG_THROUGHPUT_ROW_FIELDS(X) \
  X(Value, TotalBytes, "total_bytes")             \
  X(Value, TotalSeconds, "total_seconds")
VN_RECORD(AnalyticsAvgThroughputRow, VN_ANALYTICS_AVG_THROUGHPUT_ROW_FIELDS)

#define VN_LIST_TRANSFER_NODE_CONFIGS_ROW_FIELDS(X) \
  X(std::string, WorkflowID, "workflow_id")         \
  X(std::string, Config, "config")
VN_RECORD(ListTransferNodeConfigsRow, VN_LIST_TRANSFER_NODE_CONFIGS_ROW_FIELDS)

// Read-only aggregates over the jobs created in a window.
class AnalyticsQueries : public virtual QueriesBase {
 public:
  // Totals for the whole window in one row. Jobs that are neither completed, failed nor cancelled
  // show only in TotalJobs and the sums.
  base::Result<AnalyticsSummaryRow> AnalyticsSummary(const base::Context& ctx,
                                                     const AnalyticsSummaryParams& arg) const;
  // One row for each creation day that has jobs, oldest first.
  base::Result<std::vector<AnalyticsDailyHistoryRow>> AnalyticsDailyHistory(
      const base::Context& ctx, const AnalyticsDailyHistoryParams& arg) const;
  // Completed jobs only, keyed by the day they started. Day is null for jobs without a usable
  // start time, and that row sorts first.
  base::Result<std::vector<AnalyticsThroughputDailyRow>> AnalyticsThroughputDaily(
      const base::Context& ctx, const AnalyticsThroughputDailyParams& arg) const;
  // At most ten pairs, by bytes moved, largest first.
  base::Result<std::vector<AnalyticsTopPairsRow>> AnalyticsTopPairs(
      const base::Context& ctx, const AnalyticsTopPairsParams& arg) const;
  // At most ten distinct messages, by number of failed jobs, with the creation time of the newest
  // job for each.
  base::Result<std::vector<AnalyticsFailureBreakdownRow>> AnalyticsFailureBreakdown(
      const base::Context& ctx, const AnalyticsFailureBreakdownParams& arg) const;
  // At most ten failed jobs, newest creation time first.
  base::Result<std::vector<AnalyticsRecentFailuresRow>> AnalyticsRecentFailures(
      const base::Context& ctx, const AnalyticsRecentFailuresParams& arg) const;
  // Byte and second totals of the completed jobs, not a rate; TotalSeconds may be 0 while
  // TotalBytes is not.
  base::Result<AnalyticsAvgThroughputRow> AnalyticsAvgThroughput(
      const base::Context& ctx, const AnalyticsAvgThroughputParams& arg) const;
  // The transfer steps' settings, which name the pair each workflow moves.
  base::Result<std::vector<ListTransferNodeConfigsRow>> ListTransferNodeConfigs(
      const base::Context& ctx) const;
};

}  // namespace varnel::database::queries
