#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/time_source.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/database/queries/jobs.hpp"
#include "internal/transfer/errors.hpp"

// The job page's view model and its file list fragment, built from escaped parts.
namespace varnel::server {

// Page size 1..500 (50 when below 1), page at least 1.
struct JobFilesPaging {
  std::int64_t page = 1;
  std::int64_t perPage = 50;
  std::int64_t offset() const { return perPage * (page - 1); }
};
JobFilesPaging clampJobFilesPaging(std::int64_t page, std::int64_t perPage);

// What the fragment shows of one file row.
struct FileRow {
  std::string SrcPath;
  std::string State;
  std::string ErrorMessage;
  std::int64_t SizeBytes = 0;
};

struct JobFilesList {
  std::string jobID;
  // While the job runs, a TRANSFERRING row is being copied; after, it was cut off.
  bool jobRunning = false;
  std::string filter;
  std::vector<FileRow> rows;
  std::int64_t total = 0;
  JobFilesPaging paging;
};

std::string renderJobFiles(const JobFilesList& list);

// The classification shown on the job page: none without an error message; a stored code
// replaces the classified one, and for the codes the page knows, its title and message too.
std::optional<transfer::ClassifiedError> jobErrorClass(std::string_view errorMessage,
                                                       std::string_view errorCode);

struct JobPageInput {
  database::queries::GetJobRow job;
  std::optional<std::string> pairName;  // none: the pair cannot be read
  std::string srcConnectionID;
  std::string dstConnectionID;
  std::string csrfToken;
};

// The page data of "jobs_detail.html".
nlohmann::json jobPageData(const JobPageInput& in, base::SysTime now = base::systemNow());

}  // namespace varnel::server
