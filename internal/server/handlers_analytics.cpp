/*
 * Answers the analytics page, a transfer report, a file search and the filter lists, turning query
 * rows into JSON whose keys keep their insertion order. The report resolves its period to one time
 * window, hands that window to seven queries and builds the body after all of them have succeeded.
 * The search builds one condition with its bound values and uses it for both the count and the
 * page of rows, which keeps the two in step. Registering the routes gives the four handlers one
 * shared copy of the environment.
 */
#include "internal/server/handlers_analytics.hpp"

#include <charconv>
#include <cmath>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/strings.hpp"
#include "internal/database/queries/job_states.hpp"
#include "internal/database/queries/queries.hpp"
#include "internal/log/log.hpp"
#include "internal/server/handler_env.hpp"

namespace varnel::server {

namespace {

using nlohmann::ordered_json;
namespace q = database::queries;
using database::Value;

// Start used for the "all" period and for a search without one; the search then leaves out jobs
// created before it.
constexpr std::string_view kAllTime = "2000-01-01 00:00:00";

// A double loses its fraction toward zero (2.9 gives 2, -2.9 gives -2). Anything that is not a
// number gives 0, which suits the NULL that SQL's SUM yields over no rows.
std::int64_t toInt(const Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(std::trunc(*d));
  return 0;
}

// Text passes through unchanged and is not checked to be a date, so failRows can use this for
// last_seen too. Numbers are printed, and other values become an empty string.
std::string toDay(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  return "";
}

// Integer division drops the fraction: 1000 bytes over 3 seconds give 333. A duration below one
// second gives 0, which also keeps zero out of the divisor.
std::int64_t perSecond(std::int64_t bytes, std::int64_t seconds) {
  return seconds < 1 ? 0 : bytes / seconds;
}

// The whole text must be one decimal int: "12x", " 12", an empty text and a number too large for
// int all give the fallback.
int parseIntOr(std::string_view text, int fallback) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return fallback;
  return v;
}

// Empty pieces are kept: "a,,b" gives three pieces with an empty one in the middle, and an empty
// text gives one empty piece.
std::vector<std::string> splitTrimmed(std::string_view text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (true) {
    auto comma = text.find(',', from);
    // For the last piece comma is npos, so the length is far larger than what remains and substr
    // cuts it at the end of the text.
    out.emplace_back(base::trimSpace(text.substr(from, comma - from)));
    if (comma == std::string_view::npos) return out;
    from = comma + 1;
  }
}

// Stops the report at the first failed statement: logged with its name, answered 500.
template <typename T>
bool failed(const base::Result<T>& r, const char* what, http::Response& res) {
  // On true the 500 answer is already written, so the caller must return at once and must not read
  // the result's value.
  if (r) return false;
  log::error().err(r.error()).msg(what);
  http::writeError(res, 500, "query failed");
  return true;
}

ordered_json dailyRows(const std::vector<q::AnalyticsDailyHistoryRow>& rows) {
  // Starting from an array makes an empty result serialise as [] rather than null; the other row
  // builders do the same.
  ordered_json out = ordered_json::array();
  for (const auto& r : rows)
    out.push_back({{"day", toDay(r.Day)},
                   {"total_jobs", r.TotalJobs},
                   {"completed", toInt(r.Completed)},
                   {"failed", toInt(r.Failed)},
                   {"cancelled", toInt(r.Cancelled)},
                   {"bytes_transferred", toInt(r.BytesTransferred)}});
  return out;
}

ordered_json throughputRows(const std::vector<q::AnalyticsThroughputDailyRow>& rows) {
  ordered_json out = ordered_json::array();
  for (const auto& r : rows) {
    // Converted once, so the rate is worked out from the same figures the row reports.
    std::int64_t bytes = toInt(r.BytesTransferred), secs = toInt(r.TotalDurationSecs);
    out.push_back({{"day", toDay(r.Day)},
                   {"bytes_transferred", bytes},
                   {"job_count", r.JobCount},
                   {"total_duration_secs", secs},
                   {"avg_bytes_per_sec", perSecond(bytes, secs)}});
  }
  return out;
}

ordered_json pairRows(const std::vector<q::AnalyticsTopPairsRow>& rows) {
  ordered_json out = ordered_json::array();
  for (const auto& r : rows)
    out.push_back({{"pair_id", r.PairID},
                   {"pair_name", r.PairName},
                   {"job_count", r.JobCount},
                   {"completed", toInt(r.Completed)},
                   {"failed", toInt(r.Failed)},
                   {"total_bytes", toInt(r.TotalBytes)},
                   {"total_files", toInt(r.TotalFiles)}});
  return out;
}

ordered_json failRows(const std::vector<q::AnalyticsFailureBreakdownRow>& rows) {
  ordered_json out = ordered_json::array();
  for (const auto& r : rows)
    out.push_back({{"error_text", r.ErrorText},
                   {"occurrences", r.Occurrences},
                   {"last_seen", toDay(r.LastSeen)}});
  return out;
}

ordered_json recentRows(const std::vector<q::AnalyticsRecentFailuresRow>& rows) {
  ordered_json out = ordered_json::array();
  for (const auto& r : rows)
    out.push_back({{"id", r.ID},
                   {"pair_name", r.PairName},
                   {"error_message", r.ErrorMessage},
                   {"attempt", r.Attempt},
                   {"max_attempts", r.MaxAttempts},
                   {"total_files", r.TotalFiles},
                   {"failed_files", r.FailedFiles},
                   {"created_at", r.CreatedAt}});
  return out;
}

void handleAnalytics(const HandlerEnv& env, http::Request& req, http::Response& res) {
  auto data = pageData(req, "analytics");
  data["Title"] = "Analytics";
  env.renderPage(res, 200, "analytics.html", data);
}

void handleAnalyticsAPI(const HandlerEnv& env, http::Request& req, http::Response& res) {
  std::string period = req.queryValue("period");
  if (period.empty()) period = "7d";
  // The clock is read once here, so both ends of a relative window come from the same instant.
  auto window = analyticsWindow(period, req.queryValue("start"), req.queryValue("end"), env.now());
  const q::AnalyticsWindowParams w{window.start, window.end};
  const auto& qs = env.queries;
  const auto& ctx = req.ctx;

  auto summary = qs.AnalyticsSummary(ctx, w);
  if (failed(summary, "analytics: summary query failed", res)) return;
  auto daily = qs.AnalyticsDailyHistory(ctx, w);
  if (failed(daily, "analytics: daily history query failed", res)) return;
  auto throughput = qs.AnalyticsThroughputDaily(ctx, w);
  if (failed(throughput, "analytics: throughput query failed", res)) return;
  auto pairs = qs.AnalyticsTopPairs(ctx, w);
  if (failed(pairs, "analytics: top pairs query failed", res)) return;
  auto breakdown = qs.AnalyticsFailureBreakdown(ctx, w);
  if (failed(breakdown, "analytics: failure breakdown query failed", res)) return;
  auto recent = qs.AnalyticsRecentFailures(ctx, w);
  if (failed(recent, "analytics: recent failures query failed", res)) return;
  auto avg = qs.AnalyticsAvgThroughput(ctx, w);
  if (failed(avg, "analytics: avg throughput query failed", res)) return;

  const auto& sum = *summary;
  std::int64_t completed = toInt(sum.CompletedJobs);
  // Completed jobs as a percentage of TotalJobs: 2 of 3 give about 66.67. The casts prevent
  // integer division, which would give 0 there, and a window without jobs gives 0 instead of
  // dividing by zero.
  double rate = sum.TotalJobs > 0
                    ? static_cast<double>(completed) / static_cast<double>(sum.TotalJobs) * 100
                    : 0.0;
  // Keys in ascending order.
  ordered_json body;
  // Keys are written in the order of these assignments, so a new one belongs at its alphabetical
  // place. This rate divides the window's total bytes by its total seconds; it is not the mean of
  // the daily rates.
  body["avg_bytes_per_sec"] = perSecond(toInt(avg->TotalBytes), toInt(avg->TotalSeconds));
  body["cancelled_jobs"] = toInt(sum.CancelledJobs);
  body["completed_jobs"] = completed;
  body["daily"] = dailyRows(*daily);
  body["end_date"] = window.end;
  body["failed_jobs"] = toInt(sum.FailedJobs);
  body["failure_breakdown"] = failRows(*breakdown);
  // The text as requested, even when unknown: "foo" is echoed as "foo" although its window is that
  // of "7d".
  body["period"] = period;
  body["recent_failures"] = recentRows(*recent);
  body["start_date"] = window.start;
  body["success_rate"] = rate;
  body["throughput"] = throughputRows(*throughput);
  body["top_pairs"] = pairRows(*pairs);
  body["total_bytes"] = toInt(sum.TotalBytes);
  body["total_failed_files"] = toInt(sum.TotalFailedFiles);
  body["total_files"] = toInt(sum.TotalFiles);
  body["total_jobs"] = sum.TotalJobs;
  body["total_skipped"] = toInt(sum.TotalSkipped);
  env.jsonOrdered(res, 200, body);
}

// The search's condition and its bound values; request text enters only as values.
struct SearchFilter {
  // Must hold a condition before addList is called, because the text appended there begins with
  // AND.
  std::string where;
  // One value for each ? in where, in the same order, since the placeholders are matched by
  // position.
  database::Args args;

  // Limits a column to the listed values: "p1,p9" for j.pair_id adds " AND j.pair_id IN (?,?)" and
  // two values. An empty list adds nothing and leaves the column unrestricted. The column name
  // becomes part of the SQL text, so callers must pass a fixed expression, not request data.
  void addList(std::string_view column, std::string_view csv) {
    if (csv.empty()) return;
    auto pieces = splitTrimmed(csv);
    where += fmt::format(" AND {} IN (", column);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      where += i ? ",?" : "?";
      // Adding the value in the same pass as its placeholder keeps their counts equal.
      args.emplace_back(std::move(pieces[i]));
    }
    where += ")";
  }
};

// Builds the text after ORDER BY. Placeholders cannot stand for column names or directions, so
// both request values are matched against fixed choices and their own text is not copied into the
// result.
std::string searchOrder(std::string_view sort, std::string_view dirText) {
  std::string dir = base::toUpper(dirText);
  // The comparison is made in upper case, so "asc" works; an empty or unknown direction sorts
  // descending.
  if (dir != "ASC" && dir != "DESC") dir = "DESC";
  static const std::map<std::string_view, std::string_view> columns = {{"job", "pair_name"},
                                                                       {"path", "jf.src_path"},
                                                                       {"size", "jf.size_bytes"},
                                                                       {"time", "j.created_at"},
                                                                       {"status", "jf.state"}};
  auto it = columns.find(sort);
  // An unknown or empty sort ignores the direction too: newest jobs first, then by path among jobs
  // created at the same time.
  if (it == columns.end()) return "j.created_at DESC, jf.src_path ASC";
  return fmt::format("{} {}", it->second, dir);
}

// The column order is a contract with searchRow, which reads by index. The LEFT JOIN keeps files
// whose pair no longer exists and names that pair "(deleted)", while COALESCE turns missing errors
// and times into empty text. The text ends in WHERE, so a condition must follow.
constexpr std::string_view kSearchColumns =
    "SELECT jf.id, jf.job_id, jf.src_path, jf.dst_path, jf.size_bytes, jf.state, "
    "COALESCE(jf.error_message, ''), COALESCE(jf.completed_at, ''), j.pair_id, "
    "COALESCE(tp.name, '(deleted)'), j.state, COALESCE(j.started_at, ''), "
    "COALESCE(j.completed_at, '') FROM job_files jf JOIN jobs j ON j.id = jf.job_id "
    "LEFT JOIN transfer_pairs tp ON tp.id = j.pair_id WHERE ";

// Each index is a position in kSearchColumns; inserting a column there shifts the numbers after it
// here.
ordered_json searchRow(const database::Row& row) {
  return {{"file_id", row.getText(0)},          {"job_id", row.getText(1)},
          {"src_path", row.getText(2)},         {"dst_path", row.getText(3)},
          {"size_bytes", row.getInt(4)},        {"file_state", row.getText(5)},
          {"file_error", row.getText(6)},       {"file_completed_at", row.getText(7)},
          {"pair_id", row.getText(8)},          {"pair_name", row.getText(9)},
          {"job_state", row.getText(10)},       {"job_started_at", row.getText(11)},
          {"job_completed_at", row.getText(12)}};
}

void handleAnalyticsSearch(const HandlerEnv& env, http::Request& req, http::Response& res) {
  const std::string query = req.queryValue("q");
  // An empty search is answered without touching the database, and its body has just these three
  // keys, without any paging figures.
  if (query.empty())
    return env.jsonOrdered(
        res, 200, ordered_json{{"count", 0}, {"query", ""}, {"results", ordered_json::array()}});
  const std::string pattern = searchPattern(query);
  std::string start = req.queryValue("start");
  if (start.empty()) start = kAllTime;
  std::string end = req.queryValue("end");
  if (end.empty()) end = base::nowSQLTime();
  int perPage = parseIntOr(req.queryValue("per_page"), 0);
  // Only these three sizes are accepted; a missing, malformed or other value such as 30 becomes
  // 50.
  if (perPage != 25 && perPage != 50 && perPage != 100) perPage = 50;

  // Four placeholders and four values in matching order; the pattern appears twice because source
  // and destination path are each compared with it.
  SearchFilter f{
      "(jf.src_path LIKE ? OR jf.dst_path LIKE ?) AND j.created_at >= ? AND "
      "j.created_at <= ?",
      {pattern, pattern, start, end}};
  // Both lists must be added before the count runs, or the total and the rows would be filtered
  // differently.
  f.addList("j.pair_id", req.queryValue("pair_ids"));
  f.addList("jf.state", req.queryValue("statuses"));

  auto& db = env.db;
  std::int64_t total = 0;
  // The join to transfer_pairs is left out because the condition refers to columns of jf and j
  // alone.
  auto counted = db->queryOne(
      req.ctx, "SELECT COUNT(*) FROM job_files jf JOIN jobs j ON j.id = jf.job_id WHERE " + f.where,
      f.args, [&](const database::Row& row) -> base::Status {
        total = row.getInt(0);
        return {};
      });
  // A failed count does not end the request. With total at 0 there is one page and page becomes 1,
  // and the row query below decides between 200 and 500.
  if (!counted) {
    log::error().err(counted.error()).msg("analytics: count query failed");
    total = 0;
  }
  // Division rounded up: 120 rows at 25 per page give (120 + 24) / 25 = 5. No rows still count as
  // one page, which keeps the clamp below valid.
  std::int64_t totalPages = std::max<std::int64_t>(1, (total + perPage - 1) / perPage);
  std::int64_t page = parseIntOr(req.queryValue("page"), 0);
  // A missing or malformed page arrives as 0 and becomes 1; one past the end becomes the last
  // page.
  page = std::clamp<std::int64_t>(page, 1, totalPages);

  std::string sql = std::string(kSearchColumns) + f.where + " ORDER BY " +
                    searchOrder(req.queryValue("sort"), req.queryValue("dir")) +
                    " LIMIT ? OFFSET ?";
  // The two paging values go last because LIMIT and OFFSET follow the condition in the statement.
  database::Args args = f.args;
  args.emplace_back(static_cast<long long>(perPage));
  // Rows to skip: page 5 at 25 per page starts after 100. The product is 64-bit because page is.
  args.emplace_back(static_cast<long long>(perPage * (page - 1)));
  ordered_json results = ordered_json::array();
  auto st = db->query(req.ctx, sql, args, [&](const database::Row& row) -> base::Status {
    results.push_back(searchRow(row));
    return {};
  });
  if (!st) {
    log::error().err(st.error()).str("query", query).msg("analytics: file search failed");
    return http::writeError(res, 500, "search failed");
  }
  log::info()
      .str("query", query)
      .str("pattern", pattern)
      .uinteger("results", results.size())
      .msg("analytics: file search");
  ordered_json body;
  // The size has to be read before results is moved into the body.
  body["count"] = results.size();
  body["page"] = page;
  body["pattern"] = pattern;
  body["per_page"] = perPage;
  body["query"] = query;
  body["results"] = std::move(results);
  body["total_count"] = total;
  body["total_pages"] = totalPages;
  env.jsonOrdered(res, 200, body);
}

// id and name of every row; a failed statement leaves the list empty.
template <typename Row>
ordered_json idNameList(const base::Result<std::vector<Row>>& rows) {
  ordered_json out = ordered_json::array();
  if (!rows) return out;
  for (const auto& row : *rows)
    out.push_back({{"id", row.ID}, {"name", row.Name}});
  return out;
}

// The pairs each workflow's transfer steps name, in step order.
std::map<std::string, std::vector<std::string>> linkedPairs(
    const base::Result<std::vector<q::ListTransferNodeConfigsRow>>& rows) {
  std::map<std::string, std::vector<std::string>> linked;
  if (!rows) return linked;
  for (const auto& row : *rows) {
    // With exceptions turned off, malformed text gives a discarded value, which is not an object,
    // so one bad config skips its row and not the whole list.
    auto config = nlohmann::json::parse(row.Config, nullptr, false);
    if (!config.is_object()) continue;
    auto it = config.find("pair_id");
    // The type is checked first because get would throw on a number or null.
    if (it == config.end() || !it->is_string()) continue;
    auto pairID = it->get<std::string>();
    // Repeats are kept: two steps naming p1 give ["p1","p1"]. The map entry is created here, so a
    // workflow without a usable pair has none.
    if (!pairID.empty()) linked[row.WorkflowID].push_back(std::move(pairID));
  }
  return linked;
}

void handleAnalyticsFilters(const HandlerEnv& env, http::Request& req, http::Response& res) {
  ordered_json jobs = idNameList(env.queries.ListTransferPairs(req.ctx));
  ordered_json workflows = idNameList(env.queries.ListWorkflows(req.ctx));
  auto linked = linkedPairs(env.queries.ListTransferNodeConfigs(req.ctx));
  // Taken by reference so that pair_ids lands in the list being sent. Workflows without linked
  // pairs go out without that key, not with an empty array.
  for (auto& wf : workflows) {
    auto it = linked.find(wf["id"].get<std::string>());
    if (it != linked.end()) wf["pair_ids"] = it->second;
  }
  env.jsonOrdered(res, 200,
                  ordered_json{{"jobs", std::move(jobs)},
                               {"statuses",
                                {q::kFileDone, q::kFileFailed, q::kFileSkipped, q::kFilePending,
                                 q::kFileTransferring}},
                               {"workflows", std::move(workflows)}});
}

}  // namespace

AnalyticsWindow analyticsWindow(std::string_view period, std::string_view start,
                                std::string_view end, base::SysTime now) {
  using std::chrono::hours;
  const std::string nowText = base::formatSQLTime(now);
  // Days are fixed blocks of 24 hours, so the time of day is kept: 7 days before March 10 12:00 is
  // March 3 12:00.
  auto daysBack = [&](int days) { return base::formatSQLTime(now - hours(24 * days)); };
  if (period == "24h") return {base::formatSQLTime(now - hours(24)), nowText};
  if (period == "30d") return {daysBack(30), nowText};
  if (period == "90d") return {daysBack(90), nowText};
  if (period == "all") return {std::string(kAllTime), nowText};
  // Each bound falls back on its own, so a request may give just one. Given text is neither parsed
  // nor checked for order.
  if (period == "custom")
    return {start.empty() ? daysBack(7) : std::string(start),
            end.empty() ? nowText : std::string(end)};
  return {daysBack(7), nowText};
}

std::string searchPattern(std::string_view query) {
  std::string p;
  for (char c : query)
    p.push_back(c == '*' ? '%' : c == '?' ? '_' : c);
  // Tested after the replacement, so a % or _ typed by the user counts as a wildcard too: "100%"
  // stays as it is and matches only paths that begin with 100.
  if (p.find_first_of("%_") == std::string::npos) p = "%" + p + "%";
  return p;
}

void addAnalyticsRoutes(const HandlerEnv& env, http::Group& signedIn) {
  // The handlers run long after this call, so they share a copy and do not refer to the caller's
  // object.
  auto shared = std::make_shared<const HandlerEnv>(env);
  signedIn.get("/analytics", bindEnv<handleAnalytics>(shared));
  signedIn.get("/api/analytics", bindEnv<handleAnalyticsAPI>(shared));
  signedIn.get("/api/analytics/search", bindEnv<handleAnalyticsSearch>(shared));
  signedIn.get("/api/analytics/filters", bindEnv<handleAnalyticsFilters>(shared));
}

}  // namespace varnel::server
