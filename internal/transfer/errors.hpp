#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

// Job errors are classified by their words, never by their types: every layer keeps the
// cause's text when it wraps.
namespace varnel::transfer {

struct ClassifiedError {
  std::string Code;
  std::string Title;
  std::string Message;
  std::vector<std::string> Suggestions;
};

// Why a job failed: the code it stores and the message its page shows, from its preflight, its
// same-place check or its file counts; both empty when it did not fail.
struct JobOutcome {
  std::string Code;
  std::string Message;
};

// No error (nullopt) gives the empty code and the title "No Error".
ClassifiedError ClassifyError(const std::optional<base::Error>& err);
// The short title of one file row's stored error message ("" for "").
std::string ClassifyFileError(std::string_view message);
JobOutcome ClassifyJobOutcome(std::int64_t total, std::int64_t done, std::int64_t failed,
                              std::int64_t skipped);
// The side-specific preflight code for side "src" or "dst".
std::string PreflightCode(std::string_view side, const base::Error& err);

bool matchesAny(std::string_view text, const std::vector<std::string_view>& needles);

}  // namespace varnel::transfer
