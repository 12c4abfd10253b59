#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/varnel/dbcommand.hpp"
#include "cmd/varnel/table.hpp"
#include "internal/database/db.hpp"

// The job listing shared by `jobs list` and `logs search`, for either query's row record.
namespace varnel::cli {

template <typename JobRow>
void printJobTable(const std::vector<JobRow>& jobs) {
  Table table;
  table.add("ID\tJOB NAME\tSTATE\tFILES\tSTARTED");
  for (const auto& j : jobs) {
    auto started = j.StartedAt.empty() ? std::string("-") : j.StartedAt.substr(0, 19);
    table.add(fmt::format("{}\t{}\t{}\t{}/{}\t{}", shortID(j.ID), j.PairName, stateIcon(j.State),
                          j.DoneFiles.orZero(), j.TotalFiles.orZero(), started));
  }
  table.print();
}

}  // namespace varnel::cli
