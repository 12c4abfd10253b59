/*
 * Turns error text into codes, titles and advice by looking for known phrases in it. Job errors
 * run through rules() in order until one matches, and fallback() takes the rest; file errors use
 * the shorter fileRules() and yield a title only. Both lower-case the message first and share
 * matchesAny(). PreflightCode() narrows the code from ClassifyError() to one side of a job, while
 * ClassifyJobOutcome() reads no text and judges by file counts.
 */
#include "internal/transfer/errors.hpp"

#include "internal/base/strings.hpp"
#include "internal/transfer/job_codes.hpp"

namespace varnel::transfer {

namespace {

// Needles have to be in lower case, because the message is lowered before a search that respects
// case. Two rules may share a code and differ in title and advice, as the refused connection and
// the unreachable host do.
struct Rule {
  std::string_view code;
  std::string_view title;
  std::vector<std::string_view> needles;
  std::string_view message;
  std::vector<std::string> suggestions;
};

// Order decides where phrases overlap, so moving a rule changes results. "dial tcp: connection
// refused" holds needles of two rules and counts as refused, because that rule stands above the
// one with "dial tcp"; "dial tcp: i/o timeout" ends at the unreachable host before the timeout
// rule is tried.
const std::vector<Rule>& rules() {
  // Static like the table, whose first rule keeps only views of this entry's title and message.
  // The lookup has to know the code, as its result is dereferenced untested.
  static const JobCodeEntry same = *storedCodeTexts(kCodeSameLocation);
  static const std::vector<Rule> table = {
      // First: the message names the user's paths, which may hold any other rule's words.
      {kCodeSameLocation,
       same.title,
       {"source and destination overlap"},
       same.message,
       {"Choose a destination folder that is neither the source folder nor inside it",
        "Make sure the source folder does not lie inside the destination folder",
        "Check for symbolic links or a second connection that lead to the same folder"}},
      {kCodeSrcAuthFailed,
       "Authentication Failed",
       {"authentication failed", "auth fail", "login incorrect", "invalid credentials",
        "access denied", "logon failure", "bad username or password", "unable to authenticate",
        "ntlm auth", "ssh: handshake failed"},
       "The server rejected the login credentials.",
       {"Verify the username and password in the connection settings",
        "For SMB connections, check that the domain is correct (default: WORKGROUP)",
        "Ensure the user account is not locked or disabled on the remote server",
        "For SFTP, confirm password-based authentication is enabled on the SSH server"}},
      {kCodePermissionDenied,
       "Permission Denied",
       {"permission denied", "access is denied", "operation not permitted", "not allowed",
        "forbidden"},
       "The operation was blocked due to insufficient permissions.",
       {"Check that the user has read/write access to the target directory",
        "For SMB shares, verify the share permissions allow the connected user",
        "For SFTP, check file and directory ownership on the remote server",
        "On Linux, ensure the directory permissions include the transfer user"}},
      {kCodeDiskFull,
       "Disk Full",
       {"no space left", "disk full", "not enough space", "insufficient disk",
        "disk quota exceeded", "quota exceeded"},
       "The destination does not have enough free disk space.",
       {"Free up space on the destination drive or server",
        "Check disk quotas for the transfer user account",
        "Consider transferring fewer files or compressing before transfer",
        "Verify the correct destination path is configured"}},
      {kCodeSrcPathNotFound,
       "Path Not Found",
       {"no such file or directory", "file not found", "path not found",
        "the system cannot find the path", "the system cannot find the file", "does not exist",
        "not found", "directory not found"},
       "The specified file or directory could not be found.",
       {"Verify the base path in the connection settings exists",
        "Check the subpath configured in the job settings",
        "Ensure the directory was not renamed, moved, or deleted",
        "For SMB, confirm the share name is spelled correctly"}},
      {kCodeSrcUnreachable,
       "Connection Refused",
       {"connection refused", "connect: connection refused", "no connection could be made",
        "actively refused", "target machine actively refused"},
       "The remote server actively refused the connection.",
       {"Verify the server is running and accepting connections",
        "Check that the correct port is configured (SFTP: 22, SMB: 445)",
        "Ensure no firewall is blocking the connection",
        "Confirm the service (SSH/Samba) is started on the remote server"}},
      {kCodeSrcUnreachable,
       "Host Unreachable",
       {"no route to host", "host is unreachable", "network is unreachable", "host unreachable",
        "network unreachable", "no such host", "could not resolve", "lookup failed", "dial tcp",
        "connect: no route", "i/o timeout"},
       "The remote server could not be reached over the network.",
       {"Verify the hostname or IP address is correct",
        "Check that the remote server is powered on and connected to the network",
        "Ensure there are no network or firewall issues between this machine and the server",
        "Try pinging the server from a terminal to confirm connectivity"}},
      {kCodeTimeout,
       "Connection Timed Out",
       // libcurl's low-speed limit says "Operation too slow" for a peer that stopped sending.
       {"timeout", "deadline exceeded", "context deadline", "timed out", "operation timed out",
        "operation too slow"},
       "The operation took too long and was cancelled.",
       {"The remote server may be slow or overloaded \u2014 try again later",
        "Check for network congestion or high latency between the machines",
        "For large files, the transfer may need more time than the default timeout",
        "Verify the server is responding by testing the connection first"}},
      {kCodeConnectionLost,
       "Connection Lost",
       {"connection reset", "broken pipe", "connection was forcibly closed", "eof",
        "unexpected eof", "use of closed network connection", "connection aborted",
        "software caused connection abort"},
       "The connection to the remote server was interrupted during transfer.",
       {"The remote server may have restarted or the network dropped briefly",
        "Check the stability of the network connection",
        "Re-run the job \u2014 completed files will be skipped in copy mode",
        "If this happens repeatedly, check server logs for resource limits"}},
      {kCodeCancelled,
       "Job Cancelled",
       {"context canceled", "context cancelled"},
       "The job was cancelled by user request.",
       {"Re-run the job when ready \u2014 it will resume from where it left off in copy mode"}},
  };
  return table;
}

// Its empty needle list would match nothing: this rule is reached as the starting value in
// ClassifyError(), not through the search.
const Rule& fallback() {
  static const Rule rule{
      kCodeTransferError,
      "Transfer Error",
      {},
      "An unexpected error occurred during the transfer.",
      {"Check the full error details below for more information",
       "Verify both source and destination connections are working (use the Test button)",
       "Re-run the job to retry the failed files",
       "If the problem persists, check server logs on the remote machine"}};
  return rule;
}

struct FileRule {
  const char* title;
  std::vector<std::string_view> needles;
};

// The same words can land elsewhere than in rules(): "access denied" is a permission problem here
// and a login failure there. Order counts here too, so "authentication timed out" is a Timeout,
// not Auth Failed.
const std::vector<FileRule>& fileRules() {
  static const std::vector<FileRule> table = {
      {"Permission Denied",
       {"permission denied", "access denied", "access is denied", "not permitted"}},
      {"Disk Full", {"no space left", "disk full", "quota exceeded", "not enough space"}},
      {"File Not Found", {"no such file", "not found", "does not exist"}},
      {"Connection Lost",
       {"connection reset", "broken pipe", "eof", "connection aborted", "forcibly closed",
        "closed network"}},
      {"Timeout", {"timeout", "timed out", "deadline exceeded", "operation too slow"}},
      {"Auth Failed", {"authentication", "auth fail", "login incorrect", "logon failure"}},
  };
  return table;
}

}  // namespace

// A plain substring search without word boundaries, so a short needle such as "eof" also matches
// inside a longer word. An empty list gives false, but an empty needle would match every text, so
// the tables must not hold one.
bool matchesAny(std::string_view text, const std::vector<std::string_view>& needles) {
  for (auto needle : needles)
    if (text.find(needle) != std::string_view::npos) return true;
  return false;
}

ClassifiedError ClassifyError(const std::optional<base::Error>& err) {
  // No error gives an empty code, unlike an error that no rule knows, which carries
  // kCodeTransferError.
  if (!err) return ClassifiedError{"", "No Error", "", {}};
  std::string text = base::toLower(err->message());
  // Starting at the fallback means hit is never null, and the static tables keep the pointer
  // valid.
  const Rule* hit = &fallback();
  for (const auto& rule : rules()) {
    if (matchesAny(text, rule.needles)) {
      hit = &rule;
      break;
    }
  }
  return ClassifiedError{std::string(hit->code), std::string(hit->title), std::string(hit->message),
                         hit->suggestions};
}

// An empty message yields no title at all. "write: connection reset by peer" gives "Connection
// Lost", while "connection refused" has no needle here and ends as "Transfer Error".
std::string ClassifyFileError(std::string_view message) {
  if (message.empty()) return "";
  std::string text = base::toLower(message);
  for (const auto& rule : fileRules())
    if (matchesAny(text, rule.needles)) return rule.title;
  return "Transfer Error";
}

// Without a failed file the outcome stays empty, even if nothing was done. Skipped files do not
// soften a total failure: done 0, failed 2, skipped 3 reads "All 2 file(s) failed to transfer".
// Total 5, done 3, failed 1, skipped 1 reads "1 of 5 file(s) failed to transfer (3 succeeded, 1
// skipped)".
JobOutcome ClassifyJobOutcome(std::int64_t total, std::int64_t done, std::int64_t failed,
                              std::int64_t skipped) {
  if (failed == 0) return {};
  if (done == 0 && failed > 0)
    return {kCodeAllFilesFailed, fmt::format("All {} file(s) failed to transfer", failed)};
  return {kCodePartialFailure,
          fmt::format("{} of {} file(s) failed to transfer ({} succeeded, {} skipped)", failed,
                      total, done, skipped)};
}

// Login and path failures keep their meaning, and whatever else went wrong on a known side counts
// as unreachable: "operation timed out" is kCodeTimeout in ClassifyError() but kCodeSrcUnreachable
// here for "src".
std::string PreflightCode(std::string_view side, const base::Error& err) {
  const std::string code = ClassifyError(err).Code;
  if (side == "src")
    return code == kCodeSrcAuthFailed || code == kCodeSrcPathNotFound ? code : kCodeSrcUnreachable;
  if (side == "dst") {
    // The rules know only the source forms of these codes, so each is swapped for its destination
    // form: "login incorrect" becomes kCodeDstAuthFailed.
    if (code == kCodeSrcAuthFailed) return kCodeDstAuthFailed;
    if (code == kCodeSrcPathNotFound) return kCodeDstPathNotFound;
    return kCodeDstUnreachable;
  }
  // For a side other than "src" or "dst" the classified code is dropped.
  return kCodeTransferError;
}

}  // namespace varnel::transfer
