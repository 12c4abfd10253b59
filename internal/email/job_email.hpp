#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varnel::email {

// The HTML document of a job-result e-mail. status "success" and "warning" have their own
// look; anything else reads as failed.
std::string JobEmailHTML(std::string_view jobID, std::string_view pairName, std::string_view status,
                         std::string_view duration, std::int64_t totalFiles, std::int64_t doneFiles,
                         std::int64_t failedFiles, std::int64_t skippedFiles, std::int64_t bytes,
                         std::string_view errorText);

// The body of the settings page's test message.
std::string TestEmailHTML();

// "1023 B", "1.0 KB", "1.00 MB", "1.00 GB" (binary units); negative counts as "%d B".
std::string formatBytes(std::int64_t bytes);

// "&", "<", ">" and the double quote as entities; the apostrophe stays.
std::string htmlEscape(std::string_view text);

}  // namespace varnel::email
