/*
 * Adds the `workflows` group: `list` reads the workflows from the database and prints a table,
 * while `run` only prints how to trigger one through the API. Both report through base::Status,
 * which dispatch() turns into the exit status.
 */
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cmd/varnel/cli.hpp"
#include "cmd/varnel/dbcommand.hpp"
#include "cmd/varnel/table.hpp"
#include "internal/base/context.hpp"

namespace varnel::cli {

namespace {

base::Status runWorkflowsList(const std::string& configPath) {
  silenceLogging();
  auto opened = openDB(configPath);
  if (!opened) return base::fail(opened.error());
  auto workflows = (*opened)->queries.ListWorkflows(base::Context::background());
  if (!workflows) return base::fail(workflows.error().wrap("list workflows"));
  if (workflows->empty()) {
    fmt::print("No workflows configured.\n");
    return {};
  }
  Table table;
  table.add("ID\tNAME\tENABLED\tCREATED");
  for (const auto& w : *workflows) {
    // Enabled is a number, and anything but 0 shows as "yes". The first ten characters of
    // CreatedAt are kept; a shorter text stays whole.
    table.add(fmt::format("{}\t{}\t{}\t{}", shortID(w.ID), w.Name, w.Enabled != 0 ? "yes" : "no",
                          w.CreatedAt.substr(0, 10)));
  }
  table.print();
  return {};
}

// Like `jobs run`: a fixed local address, whatever the configuration says.
base::Status runWorkflowsRun(const std::string& id) {
  silenceLogging();
  fmt::print(
      "To trigger a workflow, use the web UI or call the API:\n"
      "  curl -X POST http://localhost:8443/api/workflows/{}/run\n"
      "(Server must be running)\n",
      id);
  return {};
}

}  // namespace

void addWorkflowsCommand(Command& root) {
  // Shared with the `list` lambda, so the string outlives this function and is read only when the
  // command runs.
  auto configPath = std::make_shared<std::string>();
  auto& group = addGroup(root, "workflows", "Manage workflows", *configPath);
  group.add("list", "List all workflows",
            [configPath](const Args&) { return runWorkflowsList(*configPath); });
  // The count of 1 makes dispatch() refuse any other number of arguments, so args[0] exists.
  group.add(
      "run [id]", "Trigger a workflow (server must be running)",
      [](const Args& args) { return runWorkflowsRun(args[0]); }, 1);
}

}  // namespace varnel::cli
