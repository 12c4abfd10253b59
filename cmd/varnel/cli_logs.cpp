/*
 * Searches the job history in the database and prints the matches as a table. A given state
 * selects the query by state, otherwise the most recent jobs are taken; both results go through
 * one template that handles failure, an empty result and printing.
 */
#include <cstdint>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cmd/varnel/cli.hpp"
#include "cmd/varnel/dbcommand.hpp"
#include "cmd/varnel/job_table.hpp"
#include "internal/base/context.hpp"
#include "internal/base/strings.hpp"

namespace varnel::cli {

namespace {

struct LogsFlags {
  std::string config;
  std::string status;
  std::int64_t limit = 20;
};

// A template over the row type, so that the results of both queries fit even if their rows differ.
template <typename JobRow>
base::Status printFound(const base::Result<std::vector<JobRow>>& jobs, std::string_view none) {
  if (!jobs) return base::fail(jobs.error().wrap("search"));
  if (jobs->empty()) {
    // The text may contain the state as the user typed it, hence terminalText.
    fmt::print("{}\n", base::terminalText(none));
    return {};
  }
  printJobTable(*jobs);
  return {};
}

// The state is matched as typed; stored states are upper case.
base::Status runLogsSearch(const LogsFlags& flags) {
  silenceLogging();
  auto opened = openDB(flags.config);
  if (!opened) return base::fail(opened.error());
  const auto& queries = (*opened)->queries;
  auto ctx = base::Context::background();
  // An empty --status is the same as none: no filter applies.
  if (!flags.status.empty()) {
    auto jobs =
        queries.ListJobsByState(ctx, {.State = flags.status, .Limit = flags.limit, .Offset = 0});
    return printFound(jobs, fmt::format("No {} jobs found.", flags.status));
  }
  return printFound(queries.ListRecentJobs(ctx, flags.limit), "No jobs found.");
}

}  // namespace

void addLogsCommand(Command& root) {
  // Shared with the lambda, because parsing fills the fields only after this function has
  // returned.
  auto flags = std::make_shared<LogsFlags>();
  auto& group = addGroup(root, "logs", "View transfer logs", flags->config);
  auto& search = group.add("search", "Search job history",
                           [flags](const Args&) { return runLogsSearch(*flags); });
  search.app().add_option("--status", flags->status,
                          "Filter by state (completed, failed, running)");
  search.app().add_option("-n,--limit", flags->limit, "Number of results");
}

}  // namespace varnel::cli
