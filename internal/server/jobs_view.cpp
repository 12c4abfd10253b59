/*
 * Turns a job and its file rows into what the job page shows: an HTML fragment for the file list
 * and a JSON view model for the page template. renderJobFiles appends to one string in display
 * order: filter bar, then table or notice, then a pager when the total exceeds one page. Rows are
 * drawn as handed over, so filtering and slicing belong to the caller. Row texts are escaped as
 * they are appended, while jobPageData leaves HTML escaping to the template and encodes just what
 * goes into paths and scripts.
 */
#include "internal/server/jobs_view.hpp"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include "internal/database/queries/job_states.hpp"
#include "internal/http/form.hpp"
#include "internal/server/paging.hpp"
#include "internal/server/render/escape.hpp"
#include "internal/server/render/format.hpp"
#include "internal/transfer/job_codes.hpp"

namespace varnel::server {

namespace q = database::queries;

namespace {

// The ids of the list's controls keep the focus on the control a click replaced (htmx gives
// it to the new element of the same id).
struct StateFilter {
  const char* id;
  const char* label;
  const char* value;
  // Text colour while the filter is off; background under black text while it is on.
  const char* colour;
};
// The empty value means no filter, so "All" is the active button of a list whose filter is empty.
constexpr std::array<StateFilter, 4> kFileFilters = {
    {{"files-filter-all", "All", "", "#999"},
     {"files-filter-done", "Done", q::kFileDone, "#2ecc71"},
     {"files-filter-skipped", "Skipped", q::kFileSkipped, "#f39c12"},
     {"files-filter-failed", "Failed", q::kFileFailed, "#e74c3c"}}};

constexpr std::string_view kPagerButtonStyle =
    "border: 1px solid var(--control-border); background: #1a1a1a; color: #4ECDC4; "
    "padding: 4px 10px; border-radius: 4px; font-size: 12px; cursor: pointer;";

// The loadFiles call of a button, its text arguments escaped for a script string inside an
// attribute.
std::string loadFilesCall(const JobFilesList& l, std::string_view filter, std::string_view page,
                          std::string_view size) {
  // Page and size go in unquoted and unescaped: callers pass digits or the script expression
  // this.value. Text that comes from a request belongs in the two quoted arguments.
  return fmt::format("loadFiles('{}', '{}', {}, {})", jsAttr(l.jobID), jsAttr(filter), page, size);
}

void appendFilterBar(std::string& out, const JobFilesList& l) {
  out += fmt::format(
      "<div style=\"display: flex; gap: 6px; align-items: center; flex-wrap: wrap; "
      "margin-bottom: 16px;\"><span class=\"files-heading\" style=\"font-size: 16px; color: "
      "#e0e0e0; margin-right: 8px;\">Files ({})</span>",
      l.total);
  for (const auto& f : kFileFilters) {
    // Exact match: a filter that has no button here, such as "TRANSFERRING", leaves all four
    // buttons inactive.
    const bool active = l.filter == f.value;
    // A filter change goes back to page 1, since the current page may not exist in the other
    // filter's shorter list; the page size is kept.
    out += fmt::format(
        "<button type=\"button\" id=\"{}\" onclick=\"{}\" style=\"font-weight: {}; background: {}; "
        "color: {}; border: 1px solid var(--control-border); padding: 5px 14px; border-radius: "
        "5px; font-size: "
        "12px; cursor: pointer;\">{}</button>",
        f.id, loadFilesCall(l, f.value, "1", std::to_string(l.paging.perPage)), active ? 700 : 400,
        active ? f.colour : "#1a1a1a", active ? "#000" : f.colour, f.label);
  }
  out += "</div>";
}

struct Badge {
  const char* cls;
  const char* text;
};

void appendBadge(std::string& out, std::string_view state, bool jobRunning) {
  static const std::map<std::string_view, Badge> badges = {
      {q::kFileDone, {"file-state-done", "Done"}},
      {q::kFileFailed, {"file-state-failed", "Failed"}},
      {q::kFileSkipped, {"file-state-skipped", "Skipped"}},
      {q::kFileTransferring, {"file-state-transferring", "Transferring"}}};
  // Must come before the map lookup, which would call the row "Transferring" although no job is
  // copying it any more.
  if (state == q::kFileTransferring && !jobRunning) {
    out += "<span class=\"file-state file-state-interrupted\">Interrupted</span>";
    return;
  }
  if (auto it = badges.find(state); it != badges.end()) {
    out += fmt::format("<span class=\"file-state {}\">{}</span>", it->second.cls, it->second.text);
    return;
  }
  // A state without a badge, such as PENDING, is shown by its stored text, which is why this
  // branch escapes and the one above needn't.
  out += "<span class=\"file-state file-state-pending\">" + htmlEscape(state) + "</span>";
}

void appendFileRow(std::string& out, const FileRow& f, bool jobRunning) {
  out += "<tr><td data-label=\"Source Path\"><div class=\"file-path\">" + htmlEscape(f.SrcPath) +
         "</div>";
  if (!f.ErrorMessage.empty()) {
    const std::string msg = htmlEscape(f.ErrorMessage);
    // On a skipped row the message is the reason for the skip, not an error, so it gets no error
    // category.
    if (f.State == q::kFileSkipped)
      out +=
          "<div class=\"file-skip-reason\"><span class=\"file-skip-msg\">" + msg + "</span></div>";
    else
      out += "<div class=\"file-error\"><span class=\"file-error-category\">" +
             htmlEscape(transfer::ClassifyFileError(f.ErrorMessage)) +
             "</span> <span class=\"file-error-msg\">" + msg + "</span></div>";
  }
  out += "</td><td data-label=\"Size\" class=\"file-size\">" +
         htmlEscape(formatBytes(f.SizeBytes)) + "</td><td data-label=\"State\">";
  appendBadge(out, f.State, jobRunning);
  out += "</td></tr>";
}

// Runs only for a list with rows, so offset() + 1 is the number of a row on screen. With 120
// files, page 3 of size 50 has offset 100 and 20 rows, shown as 101 to 120 of 120.
void appendFileListPager(std::string& out, const JobFilesList& l) {
  const auto& p = l.paging;
  const std::int64_t pages = lastPage(l.total, p.perPage);
  const std::string size = std::to_string(p.perPage);
  out += fmt::format(
      "<div style=\"display: flex; align-items: center; gap: 8px; flex-wrap: wrap; margin-top: "
      "12px;\"><span style=\"font-size: 12px; color: var(--muted);\">Showing {}&#x2013;{} of "
      "{}</span>",
      p.offset() + 1, p.offset() + static_cast<std::int64_t>(l.rows.size()), l.total);
  // The script reads this.value when the choice changes. The page returns to 1 because the same
  // page number would start at another row under the new size.
  out += fmt::format(
      "<select id=\"files-per-page\" aria-label=\"Files per page\" onchange=\"{}\" style=\"{}\">",
      loadFilesCall(l, l.filter, "1", "this.value"), kPagerButtonStyle);
  // A size from the request that isn't offered here, such as 75, stays in force but marks no
  // option as selected.
  for (int option : {50, 100, 200})
    out += fmt::format("<option value=\"{}\"{}>{}/pg</option>", option,
                       option == p.perPage ? " selected" : "", option);
  out += "</select>";
  // The symbol is written as it stands because it is an HTML entity; escaping it would show its
  // source text. The filter and page size carry over to the target page.
  auto button = [&](const char* id, const char* symbol, const char* tooltip, std::int64_t target) {
    out += fmt::format(
        "<button type=\"button\" id=\"{}\" title=\"{}\" onclick=\"{}\" style=\"{}\">{}</button>",
        id, tooltip, loadFilesCall(l, l.filter, std::to_string(target), size), kPagerButtonStyle,
        symbol);
  };
  if (p.page > 1) {
    button("files-page-first", "&#x23EE;&#xFE0E;", "First", 1);
    button("files-page-previous", "&#x25C0;", "Previous", p.page - 1);
  }
  out += fmt::format("<span style=\"font-size: 12px;\">{} / {}</span>", p.page, pages);
  if (p.page < pages) {
    button("files-page-next", "&#x25B6;", "Next", p.page + 1);
    button("files-page-last", "&#x23ED;&#xFE0E;", "Last", pages);
  }
  out += "</div>";
}

const char* statusClass(std::string_view state) {
  if (state == q::kJobCompleted) return "status-completed";
  if (state == q::kJobFailed) return "status-failed";
  if (state == q::kJobRunning) return "status-running";
  if (state == q::kJobCancelled) return "status-cancelled";
  return "status-other";
}

// Empty for the remaining states, running ones included, so the bar keeps its base style.
const char* progressClass(std::string_view state) {
  if (state == q::kJobCompleted) return "complete";
  if (state == q::kJobFailed) return "failed";
  if (state == q::kJobCancelled) return "cancelled";
  return "";
}

// The id becomes one path segment: "dst 2" gives /connections/dst%202/edit.
std::string editPath(std::string_view connectionID) {
  return "/connections/" + http::escapePathSegment(connectionID) + "/edit";
}

}  // namespace

JobFilesPaging clampJobFilesPaging(std::int64_t page, std::int64_t perPage) {
  JobFilesPaging p;
  // The size is settled before the page because clampPage takes it. Sizes 0 and -5 give 50, and
  // 501 gives 500.
  p.perPage = perPage < 1 ? 50 : std::min<std::int64_t>(perPage, 500);
  p.page = clampPage(page, p.perPage);
  return p;
}

std::string renderJobFiles(const JobFilesList& l) {
  std::string out;
  appendFilterBar(out, l);
  // Also reached on a page past the end: with 120 files and page 4 of size 50 the heading still
  // says 120, but there is neither table nor pager.
  if (l.rows.empty())
    return out +
           "<p style=\"font-size: 14px; color: var(--muted);\">No files match this filter.</p>";
  out +=
      "<div class=\"table-wrap\"><table class=\"stack-table\"><thead><tr><th>Source "
      "Path</th><th>Size</th>"
      "<th>State</th></tr></thead><tbody>";
  for (const auto& f : l.rows)
    appendFileRow(out, f, l.jobRunning);
  out += "</tbody></table></div>";
  // Strictly greater: 50 files at 50 per page fit on one page and need no pager.
  if (l.total > l.paging.perPage) appendFileListPager(out, l);
  return out;
}

std::optional<transfer::ClassifiedError> jobErrorClass(std::string_view errorMessage,
                                                       std::string_view errorCode) {
  // The message decides whether there is an error to show; a stored code alone yields nothing.
  if (errorMessage.empty()) return std::nullopt;
  // Classified from the message even when a code is stored, because the suggestions come from here
  // and are kept below.
  auto cls = transfer::ClassifyError(base::Error(std::string(errorMessage)));
  if (errorCode.empty()) return cls;
  cls.Code = std::string(errorCode);
  // A code without stored texts still replaces Code, but the title and message stay those found
  // from the error message.
  if (auto texts = transfer::storedCodeTexts(errorCode)) {
    cls.Title = texts->title;
    cls.Message = texts->message;
  }
  return cls;
}

nlohmann::json jobPageData(const JobPageInput& in, base::SysTime now) {
  const auto& job = in.job;
  nlohmann::json data;
  data["CSRFToken"] = in.csrfToken;
  // A text at this level; the Active inside View below is a flag for the job's state.
  data["Active"] = "dashboard";
  data["Title"] = "Job Detail";
  data["Job"] = job;
  data["PairName"] = in.pairName.value_or("(deleted pair)");
  data["SrcConnectionID"] = in.srcConnectionID;
  data["DstConnectionID"] = in.dstConnectionID;
  // Without an error message the ErrClass key is absent altogether, so the template has to test
  // for it.
  if (auto cls = jobErrorClass(job.ErrorMessage, job.ErrorCode)) {
    data["ErrClass"] = {{"Code", cls->Code},
                        {"Title", cls->Title},
                        {"Message", cls->Message},
                        {"Suggestions", cls->Suggestions},
                        {"HasSuggestions", !cls->Suggestions.empty()}};
  }

  const bool active = q::jobStateIsActive(job.State);
  const bool retry = q::jobStateCanRunAgain(job.State);
  const std::int64_t skipped = job.SkippedFiles.orZero(), failed = job.FailedFiles.orZero();
  // A completed job shows 100 whatever its counters say; otherwise the counters decide, 1 of 4
  // files giving 25.
  const int pct = job.State == q::kJobCompleted
                      ? 100
                      : jobProgress(job.DoneFiles.orZero(), job.TotalFiles.orZero());
  // The id is needed in two encodings, as a URL path segment and as script string content, and
  // they can't be swapped. Counters that are null in the row read as 0. CanDelete names PENDING
  // and QUEUED besides the active states, so a job that is waiting to run can't be deleted from
  // the page either.
  nlohmann::json view = {
      {"IDPath", http::escapePathSegment(job.ID)},
      {"IDJs", jsStringEscape(job.ID)},
      {"Active", active},
      {"Prioritized", job.Prioritized == 1},
      {"CanRetry", retry},
      {"CanDelete", !active && job.State != q::kJobPending && job.State != q::kJobQueued},
      {"StatusClass", statusClass(job.State)},
      {"Duration", formatDuration(job.StartedAt, job.CompletedAt, now)},
      {"TotalSize", formatBytes(job.TotalBytes.orZero())},
      {"Transferred", formatBytes(job.DoneBytes.orZero())},
      {"Started", job.StartedAt.empty() ? "\u2014" : job.StartedAt},
      {"Progress", pct},
      {"ProgressClass", progressClass(job.State)},
      {"DoneFiles", job.DoneFiles.orZero()},
      {"TotalFiles", job.TotalFiles.orZero()},
      {"SkippedFiles", skipped},
      {"HasSkipped", skipped > 0},
      {"FailedFiles", failed},
      {"HasFailed", failed > 0},
  };
  // The key is left out when the connection is unknown, and the page then shows no edit link for
  // that side.
  if (!in.srcConnectionID.empty()) view["SrcEditPath"] = editPath(in.srcConnectionID);
  if (!in.dstConnectionID.empty()) view["DstEditPath"] = editPath(in.dstConnectionID);
  data["View"] = std::move(view);
  return data;
}

}  // namespace varnel::server
