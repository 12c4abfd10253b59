#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time_source.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/database/queries/jobs.hpp"

// The dashboard's HTML fragments, built from escaped parts (the handlers only read and answer).
namespace varnel::server {

struct DashboardCounts {
  std::int64_t connections = 0;
  std::int64_t pairs = 0;
  std::int64_t completed = 0;
  std::int64_t failed = 0;
};

// The four counter cards; with clickable, each card links or filters (the polled fragment),
// without, it only shows (the page's first paint).
std::string renderStatCards(const DashboardCounts& counts, bool clickable);

// The state words the job table filters by; anything else shows every job.
bool isJobTableFilter(std::string_view filter);

// Page size 1..100 (25 when below 1), page at least 1.
struct JobTablePaging {
  std::int64_t page = 1;
  std::int64_t perPage = 25;
  std::int64_t offset() const { return perPage * (page - 1); }
};
JobTablePaging clampJobTablePaging(std::int64_t page, std::int64_t perPage);

struct JobTable {
  std::vector<database::queries::ListJobsPaginatedRow> rows;
  std::int64_t total = 0;
  JobTablePaging paging;
  std::string filter;  // empty or one of isJobTableFilter's words
};

// The job table with its pager, or the one-line notice of an empty first page.
std::string renderJobTable(const JobTable& table, base::SysTime now = base::systemNow());

// HTML for a stored start time: "2026-03-05 07:08:09" as "03/05/2026 07:08:09", a text of
// another form escaped as it is, "&#x2014;" for none.
std::string jobStartHtml(std::string_view startedAt);

database::queries::ListJobsPaginatedRow toListRow(const database::queries::ListJobsByStateRow& row);

}  // namespace varnel::server
