#pragma once

#include <optional>
#include <string_view>

// The codes a failed job stores in jobs.error_code, and what the job's page says for each.
// A code has two kinds of title: its error class's (errors.cpp, from the cause's words, and
// part of the stored messages) and the one the page shows for the stored code, here.
namespace varnel::transfer {

// X(constant, code, title, message): the page's title and message for a stored code; an
// empty title leaves the page with the class of the job's error message.
#define VN_JOB_CODES(X)                                                                      \
  X(kCodeSameLocation, "SAME_LOCATION", "Same Location",                                     \
    "The source and destination are the same folder, or one lies inside the other.")         \
  X(kCodeCancelled, "CANCELLED", "Job Cancelled", "This job was cancelled by user request.") \
  X(kCodeScanError, "SCAN_ERROR", "Scan Failed", "Failed to list files at the source.")      \
  X(kCodeNoFilesFound, "NO_FILES_FOUND", "No Files Found",                                   \
    "The source directory contained no files to transfer.")                                  \
  X(kCodePartialFailure, "PARTIAL_FAILURE", "Partial Transfer Failure",                      \
    "Some files could not be transferred.")                                                  \
  X(kCodeSrcAuthFailed, "SRC_AUTH_FAILED", "Source Authentication Failed",                   \
    "The source server rejected the login credentials.")                                     \
  X(kCodeSrcUnreachable, "SRC_UNREACHABLE", "Source Unreachable",                            \
    "The source server could not be reached.")                                               \
  X(kCodeDstAuthFailed, "DST_AUTH_FAILED", "Destination Authentication Failed",              \
    "The destination server rejected the login credentials.")                                \
  X(kCodeDstUnreachable, "DST_UNREACHABLE", "Destination Unreachable",                       \
    "The destination server could not be reached.")                                          \
  X(kCodeAllFilesFailed, "ALL_FILES_FAILED", "All Files Failed",                             \
    "Every file in this job failed to transfer.")                                            \
  X(kCodeBothUnreachable, "BOTH_UNREACHABLE", "Both Connections Unreachable",                \
    "Neither the source nor destination server could be reached.")                           \
  X(kCodeDstPathNotFound, "DST_PATH_NOT_FOUND", "Destination Path Not Found",                \
    "The destination directory does not exist or could not be created.")                     \
  X(kCodeSrcPathNotFound, "SRC_PATH_NOT_FOUND", "Source Path Not Found",                     \
    "The source directory does not exist.")                                                  \
  X(kCodeInterrupted, "INTERRUPTED", "Interrupted",                                          \
    "Resume the job to continue from the bytes already copied.")                             \
  X(kCodePermissionDenied, "PERMISSION_DENIED", "", "")                                      \
  X(kCodeDiskFull, "DISK_FULL", "", "")                                                      \
  X(kCodeTimeout, "TIMEOUT", "", "")                                                         \
  X(kCodeConnectionLost, "CONNECTION_LOST", "", "")                                          \
  X(kCodeTransferError, "TRANSFER_ERROR", "", "")

#define VN_JOB_CODE_CONSTANT_(name, code, title, message) inline constexpr char name[] = code;
VN_JOB_CODES(VN_JOB_CODE_CONSTANT_)
#undef VN_JOB_CODE_CONSTANT_

struct JobCodeEntry {
  std::string_view code;
  std::string_view title;
  std::string_view message;
};

#define VN_JOB_CODE_ENTRY_(name, code, title, message) JobCodeEntry{name, title, message},
inline constexpr JobCodeEntry kJobCodes[] = {VN_JOB_CODES(VN_JOB_CODE_ENTRY_)};
#undef VN_JOB_CODE_ENTRY_

// The page's title and message for a stored code; none for an unknown code or one the page
// shows by its error's class.
constexpr std::optional<JobCodeEntry> storedCodeTexts(std::string_view code) {
  for (const auto& entry : kJobCodes)
    if (entry.code == code && !entry.title.empty()) return entry;
  return std::nullopt;
}

}  // namespace varnel::transfer
