/*
 * Builds the dashboard's HTML as strings: the counter cards and the job table with its filter
 * banner, rows and pager. renderJobTable leads the table's part: it settles on a notice or a
 * table, then has appendJobRow write one row per job from the small cell builders, and ends with
 * the pager. The helpers append to one growing string or return a finished piece, and no state is
 * kept between calls. Texts from the database are escaped where they enter the markup, so a
 * finished piece must not be escaped again. The links and buttons call page-script functions such
 * as loadJobs and filterJobs by name.
 */
#include "internal/server/dashboard_view.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "internal/base/timefmt.hpp"
#include "internal/database/queries/job_states.hpp"
#include "internal/http/form.hpp"
#include "internal/server/paging.hpp"
#include "internal/server/render/escape.hpp"
#include "internal/server/render/format.hpp"

namespace varnel::server {

namespace q = database::queries;

namespace {

// A card goes to a page (href) or filters the table by a job state (filter).
struct StatCard {
  const char* id;
  const char* label;
  const char* colour;
  // Null on a card that filters. When it is set, filter is not read.
  const char* href;
  // Must be set when href is null, because a clickable card then formats it and fmt rejects a null
  // C string.
  const char* filter;
  const char* tooltip;
};

// A clickable card is a link or a button, so the keyboard reaches and opens it as a click does.
void appendStatCard(std::string& out, const StatCard& card, std::int64_t value, bool clickable) {
  // Chosen once because the closing tag needs the same name. A card that is not clickable is a div
  // even when it has an href.
  const char* tag = !clickable ? "div" : card.href != nullptr ? "a" : "button";
  // The tag stays open here, so that the attributes of a link or a button can follow before the
  // label's piece closes it.
  out += fmt::format("<{} class=\"stat-card\" id=\"{}\" style=\"border-left-color: {};\"", tag,
                     card.id, card.colour);
  if (clickable && card.href != nullptr)
    out += fmt::format(" href=\"{}\" title=\"{}\"", card.href, card.tooltip);
  else if (clickable)
    out += fmt::format(" type=\"button\" onclick=\"filterJobs('{}')\" title=\"{}\"", card.filter,
                       card.tooltip);
  out +=
      fmt::format("><span class=\"stat-label\">{}</span><span class=\"stat-value\">{}</span></{}>",
                  card.label, value, tag);
}

// A link that runs a page-script call and stays on the page. Its id lets the focus stay on
// it when the next poll replaces the table (htmx gives the focus to the new element of the
// same id).
std::string scriptLink(std::string_view id, std::string_view call, std::string_view text,
                       std::string_view extra = {}) {
  // The call sits unescaped in a double-quoted attribute, so it may hold single quotes only.
  // Returning false keeps the browser from following "#" and jumping to the top. extra goes
  // straight after that attribute and must begin with a space.
  return fmt::format("<a href=\"#\" id=\"{}\" onclick=\"{}; return false;\"{}>{}</a>", id, call,
                     extra, text);
}

// The state picks the markup, and the percentage is worked out once for the branches that show it.
// Null counters count as 0.
std::string progressCell(const q::ListJobsPaginatedRow& job) {
  const int pct = jobProgress(job.DoneFiles.orZero(), job.TotalFiles.orZero());
  // The ID is needed in two forms: this one inside a script string within an attribute, the next
  // one as a plain attribute value. They differ as soon as the ID holds a quote.
  const std::string id = jsAttr(job.ID);
  const std::string idHtml = htmlEscape(job.ID);
  // An active job that is not running is shown as scanning: PRE_CHECK with 1 of 3 files reads
  // "Scanning" and 33%. Only active jobs get the buttons.
  if (q::jobStateIsActive(job.State)) {
    std::string out = fmt::format(
        "<div class=\"progress-bar-wrap\"><div class=\"progress-bar-fill\" style=\"width: "
        "{}%;\"></div></div><span>{} &#x2014; {}%</span><div>",
        pct, job.State == q::kJobRunning ? "Running" : "Scanning", pct);
    out += fmt::format(
        "<button type=\"button\" class=\"btn-cancel\" id=\"cancel-{}\" "
        "onclick=\"cancelJob('{}')\">Cancel</button>",
        idHtml, id);
    // The button offers the change, not the present state: a prioritized job gets "Normal",
    // another gets "Boost". Both forms share one id, so the focus survives the switch.
    const bool prio = job.Prioritized == 1;
    out += fmt::format(
        " <button type=\"button\" class=\"btn-prio\" id=\"prio-{}\" onclick=\"{}('{}')\" "
        "style=\"background: transparent; border: 1px solid currentColor; color: {}; "
        "border-radius: 4px; padding: 2px 8px; font-size: 12px; cursor: pointer; margin-top: "
        "4px;\">{}</button>",
        idHtml, prio ? "deprioritizeJob" : "prioritizeJob", id,
        prio ? "var(--accent-text)" : "var(--warning-text)",
        prio ? "&#x2605; Normal" : "&#x26A1; Boost");
    return out + "</div>";
  }
  if (job.State == q::kJobCancelled)
    return fmt::format(
        "<div class=\"progress-bar-wrap\"><div class=\"progress-bar-fill cancelled\" "
        "style=\"width: {}%;\"></div></div><span style=\"color: var(--muted);\">Cancelled "
        "&#x2014; {}%</span>",
        pct, pct);
  // The counters are left out on purpose of the state: a completed job with 0 of 10 files done
  // still reads 100%.
  if (job.State == q::kJobCompleted)
    return "<div class=\"progress-bar-wrap\"><div class=\"progress-bar-fill complete\"></div>"
           "</div><span style=\"color: var(--success-text);\">Completed &#x2014; 100%</span>";
  if (job.State == q::kJobFailed) {
    std::string title;
    // Without a message the whole attribute is left out, so no empty tooltip is written.
    if (!job.ErrorMessage.empty()) title = " title=\"" + htmlEscape(job.ErrorMessage) + "\"";
    return fmt::format(
        "<div class=\"progress-bar-wrap\"{}><div class=\"progress-bar-fill failed\" "
        "style=\"width: {}%;\"></div></div><span style=\"color: var(--danger-text);\">Failed "
        "&#x2014; "
        "{}%</span>",
        title, pct, pct);
  }
  // A state matched by none of the branches, such as PENDING, is shown by its own word. It is
  // escaped because it comes straight from the row.
  return "<span class=\"badge badge-pending\">" + htmlEscape(job.State) + "</span>";
}

std::string filesCell(const q::ListJobsPaginatedRow& job) {
  std::string out = fmt::format("{}/{}", job.DoneFiles.orZero(), job.TotalFiles.orZero());
  // The extra counts appear only above zero, so a plain job reads "8/10" and one with trouble
  // "8/10 (1 skip) (2 err)".
  if (auto n = job.SkippedFiles.orZero(); n > 0)
    out += fmt::format(" <span style=\"color: var(--muted);\">({} skip)</span>", n);
  if (auto n = job.FailedFiles.orZero(); n > 0)
    out += fmt::format(" <span style=\"color: var(--danger-text);\">({} err)</span>", n);
  return out;
}

// Each cell names its column, for the narrow screen's stacked rows.
void appendJobRow(std::string& out, const q::ListJobsPaginatedRow& job, base::SysTime now) {
  out += "<tr><td data-label=\"Pair\">";
  if (job.Prioritized == 1)
    out += "<span style=\"color: var(--warning-text);\" title=\"Prioritized\">&#x2605;</span> ";
  // The ID is path-escaped first and HTML-escaped second. In the other order the path would be
  // made from the entity text instead of the ID.
  out += fmt::format("<a href=\"/jobs/{}\" id=\"job-link-{}\"><strong>{}</strong></a></td>",
                     htmlEscape(http::escapePathSegment(job.ID)), htmlEscape(job.ID),
                     htmlEscape(job.PairName));
  out += "<td data-label=\"Progress\">" + progressCell(job) + "</td>";
  out += "<td data-label=\"Files\">" + filesCell(job) + "</td>";
  out += "<td data-label=\"Size\">" + htmlEscape(formatBytes(job.DoneBytes.orZero())) + "</td>";
  out += "<td data-label=\"Duration\" style=\"color: var(--muted);\">" +
         htmlEscape(formatDuration(job.StartedAt, job.CompletedAt, now)) + "</td>";
  // jobStartHtml returns finished HTML. Escaping it here would show its dash entity as text.
  out += "<td data-label=\"Time\">" + jobStartHtml(job.StartedAt) + "</td></tr>";
}

// The range shown starts one after the offset: page 2 at 25 per page with 25 rows of 60 reads 26
// to 50, page 2 of 3.
void appendJobTablePager(std::string& out, const JobTable& t, std::size_t rows) {
  const auto& p = t.paging;
  const std::int64_t pages = lastPage(t.total, p.perPage);
  out += fmt::format(
      "<div class=\"pager\" style=\"display: flex; flex-wrap: wrap; align-items: center; gap: "
      "12px; margin-top: 12px; font-size: 13px;\"><span>Showing {}\u2013{} of {}</span>",
      p.offset() + 1, p.offset() + static_cast<std::int64_t>(rows), t.total);
  out += "<span>Per page: ";
  // The size in use is plain text and the others are links. A size such as 7 matches none, so all
  // three stay links. A new size leads to page 1, since the old page number would point at other
  // rows.
  for (int size : {25, 50, 100}) {
    if (size == p.perPage)
      out += fmt::format("<strong style=\"color: var(--accent-text);\">{}</strong> ", size);
    else
      out += scriptLink(fmt::format("jobs-size-{}", size), fmt::format("loadJobs(1, {})", size),
                        std::to_string(size)) +
             " ";
  }
  out += fmt::format("</span><span>Page {} of {} </span><span>", p.page, pages);
  struct Mark {
    const char* id;
    const char* symbol;
    const char* tooltip;
    // Computed for inert marks too, where it can lie outside the pages (0 for Previous on page 1).
    // It is read only when live is set.
    std::int64_t target;
    bool live;
  };
  // First and Last are a bar beside a triangle: the media symbols of their own (U+23EE,
  // U+23ED) exist in few text fonts, and drawn from a colour emoji font they ignore the muted
  // colour and look active.
  const std::array<Mark, 4> marks = {
      {{"jobs-page-first", "&#x2759;&#x25C0;", "First", 1, p.page > 1},
       {"jobs-page-previous", "&#x25C0;", "Previous", p.page - 1, p.page > 1},
       {"jobs-page-next", "&#x25B6;", "Next", p.page + 1, p.page < pages},
       {"jobs-page-last", "&#x25B6;&#x2759;", "Last", pages, p.page < pages}}};
  // An inert mark has neither id nor script call, so it cannot take the focus or load a page.
  for (const auto& m : marks) {
    if (m.live)
      out += scriptLink(m.id, fmt::format("loadJobs({}, {})", m.target, p.perPage), m.symbol,
                        fmt::format(" title=\"{}\"", m.tooltip));
    else
      out += fmt::format("<span style=\"color: var(--muted);\" aria-disabled=\"true\">{}</span>",
                         m.symbol);
    out += " ";
  }
  out += "</span></div>";
}

}  // namespace

std::string renderStatCards(const DashboardCounts& counts, bool clickable) {
  // Card i shows values[i], so both arrays must keep the same order and length.
  static constexpr StatCard kCards[] = {
      {"stat-connections", "CONNECTIONS", "#4ECDC4", "/connections", nullptr, "View Connections"},
      {"stat-jobs", "JOBS", "#89E0DB", "/pairs", nullptr, "View Jobs"},
      {"stat-completed", q::kJobCompleted, "#2ecc71", nullptr, q::kJobCompleted,
       "Filter completed jobs"},
      {"stat-failed", q::kJobFailed, "#f39c12", nullptr, q::kJobFailed, "Filter failed jobs"},
  };
  const std::int64_t values[] = {counts.connections, counts.pairs, counts.completed, counts.failed};
  std::string out;
  for (std::size_t i = 0; i < std::size(kCards); ++i)
    appendStatCard(out, kCards[i], values[i], clickable);
  return out;
}

// The comparison is exact and case-sensitive. States such as PENDING and PRE_CHECK are no filter
// words.
bool isJobTableFilter(std::string_view filter) {
  return filter == q::kJobFailed || filter == q::kJobRunning || filter == q::kJobCancelled ||
         filter == q::kJobCompleted;
}

JobTablePaging clampJobTablePaging(std::int64_t page, std::int64_t perPage) {
  JobTablePaging p;
  // The size is settled first because clampPage takes it: 0 becomes 25, 7 stays, 101 becomes 100.
  p.perPage = perPage < 1 ? 25 : std::min<std::int64_t>(perPage, 100);
  p.page = clampPage(page, p.perPage);
  return p;
}

std::string jobStartHtml(std::string_view startedAt) {
  if (startedAt.empty()) return "&#x2014;";
  // The length is tested first, which keeps the indexes here and the cuts below in range. The
  // shape says nothing of the digits, so "2026-13-05 07:08:09" passes it and is turned away by the
  // parse.
  const bool shaped = startedAt.size() == 19 && startedAt[4] == '-' && startedAt[7] == '-' &&
                      startedAt[10] == ' ' && startedAt[13] == ':' && startedAt[16] == ':';
  if (!shaped || !base::parseSQLTime(startedAt)) return htmlEscape(startedAt);
  return htmlEscape(fmt::format("{}/{}/{} {}", startedAt.substr(5, 2), startedAt.substr(8, 2),
                                startedAt.substr(0, 4), startedAt.substr(11)));
}

std::string renderJobTable(const JobTable& t, base::SysTime now) {
  // Only an empty first page becomes a notice. An empty later page keeps its pager, whose First
  // and Previous lead back.
  if (t.rows.empty() && t.paging.page == 1) {
    const std::string notice =
        t.filter.empty() ? "No jobs yet. Use the &#x25B6; Run button on a job to start one."
                         : fmt::format("No {} jobs found.", htmlEscape(t.filter));
    return "<p style=\"color: var(--muted);\">" + notice + "</p>";
  }
  std::string out;
  // The count in the banner is the total over all pages, not the rows on this one.
  if (!t.filter.empty()) {
    const std::string word = htmlEscape(t.filter);
    out += fmt::format(
        "<div class=\"filter-banner\" style=\"margin-bottom: 12px;\">Showing: <strong "
        "style=\"color: var(--accent-text);\">{}</strong> jobs ({} total) {}</div>",
        word, t.total,
        scriptLink("jobs-filter-clear", "filterJobs('')", "&#x2715; Clear",
                   " style=\"color: var(--danger-text);\""));
  }
  // The headings must keep the order in which appendJobRow writes its cells.
  out +=
      "<div class=\"table-wrap\"><table "
      "class=\"stack-table\"><thead><tr><th>Pair</th><th>Progress</th><th>Files</th>"
      "<th>Size</th><th>Duration</th><th>Time</th></tr></thead><tbody>";
  // Every row gets the same now, so the durations in one table refer to one moment.
  for (const auto& job : t.rows)
    appendJobRow(out, job, now);
  out += "</tbody></table></div>";
  appendJobTablePager(out, t, t.rows.size());
  return out;
}

// Lets jobs listed by state use the same table code. The field list expands the macro once per
// field, so both row types must have each listed name; type and column are not used here.
q::ListJobsPaginatedRow toListRow(const q::ListJobsByStateRow& row) {
  q::ListJobsPaginatedRow out;
#define VN_COPY_FIELD_(type, name, column) out.name = row.name;
  VN_LIST_JOBS_ROW_FIELDS(VN_COPY_FIELD_)
#undef VN_COPY_FIELD_
  return out;
}

}  // namespace varnel::server
