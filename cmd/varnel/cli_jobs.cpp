/*
 * Shows transfer jobs on the command line: a table of recent ones, or the details of one job by
 * its ID. These two commands read the database directly and need no running server, while the run
 * command starts nothing and prints how to trigger the job. Flags live in one shared struct that
 * CLI11 fills before a run function reads it.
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

struct JobsFlags {
  std::string config;
  // Stays at 20 when -n is not given, since parsing writes only to options that appear.
  std::int64_t limit = 20;
};

base::Status runJobsList(const JobsFlags& flags) {
  silenceLogging();
  auto opened = openDB(flags.config);
  if (!opened) return base::fail(opened.error());
  auto jobs = (*opened)->queries.ListRecentJobs(base::Context::background(), flags.limit);
  if (!jobs) return base::fail(jobs.error().wrap("list jobs"));
  if (jobs->empty()) {
    fmt::print("No jobs found.\n");
    return {};
  }
  printJobTable(*jobs);
  return {};
}

// Skipped and failed counts appear only above zero. With 3 done of 5, 2 skipped and none failed,
// the line reads "Files:     3 / 5 done, 2 skipped".
std::string filesLine(const database::queries::GetJobRow& j) {
  auto line = fmt::format("Files:     {} / {} done", j.DoneFiles.orZero(), j.TotalFiles.orZero());
  if (auto n = j.SkippedFiles.orZero(); n > 0) line += fmt::format(", {} skipped", n);
  if (auto n = j.FailedFiles.orZero(); n > 0) line += fmt::format(", {} failed", n);
  return line + "\n";
}

// Leaves the whole line out for an empty value, so a job without a start time or an error shows no
// bare label. The label brings its own padding: values begin after 11 characters, as in "Job:
// " and "Completed: ".
void addIfSet(std::string& out, std::string_view label, const std::string& value) {
  if (!value.empty()) out += fmt::format("{}{}\n", label, value);
}

base::Status runJobsStatus(const std::string& configPath, const std::string& id) {
  silenceLogging();
  auto opened = openDB(configPath);
  if (!opened) return base::fail(opened.error());
  auto job = (*opened)->queries.GetJob(base::Context::background(), id);
  if (!job) return base::failf("job {} not found", base::quote(id));
  const auto& j = *job;
  // The report is collected in one string so that a single terminalText call covers all of its
  // fields.
  std::string out = fmt::format("Job:       {}\n", j.ID);
  out += fmt::format("State:     {}\n", stateIcon(j.State));
  out += fmt::format("Priority:  {}\n", j.Priority);
  out += fmt::format("Attempt:   {} / {}\n", j.Attempt, j.MaxAttempts);
  out += filesLine(j);
  out += fmt::format("Bytes:     {} / {}\n", fmtBytes(j.DoneBytes.orZero()),
                     fmtBytes(j.TotalBytes.orZero()));
  addIfSet(out, "Started:   ", j.StartedAt);
  addIfSet(out, "Completed: ", j.CompletedAt);
  addIfSet(out, "Error:     ", j.ErrorMessage);
  addIfSet(out, "Code:      ", j.ErrorCode);
  // Error texts come from peers: they reach the terminal as text.
  fmt::print("{}", base::terminalText(out));
  return {};
}

// The address is that of a server on this machine with the default port, whatever the
// configuration says.
base::Status runJobsRun(const std::string& pairID) {
  silenceLogging();
  fmt::print(
      "To trigger a job, use the web UI or call the API:\n"
      "  curl -X POST http://localhost:8443/api/pairs/{}/run\n"
      "(Server must be running)\n",
      pairID);
  return {};
}

}  // namespace

void addJobsCommand(Command& root) {
  // The lambdas capture the pointer and not a copy of the values, because the flags are parsed
  // after this function returns.
  auto flags = std::make_shared<JobsFlags>();
  auto& group = addGroup(root, "jobs", "Manage transfer jobs", flags->config);
  auto& list =
      group.add("list", "List recent jobs", [flags](const Args&) { return runJobsList(*flags); });
  list.app().add_option("-n,--limit", flags->limit, "Number of jobs to show");
  // The argument count of 1 is checked before the lambda runs, so args[0] exists.
  group.add(
      "status [id]", "Show detailed job status",
      [flags](const Args& args) { return runJobsStatus(flags->config, args[0]); }, 1);
  group.add(
      "run [pair-id]", "Trigger a job (server must be running)",
      [](const Args& args) { return runJobsRun(args[0]); }, 1);
}

}  // namespace varnel::cli
