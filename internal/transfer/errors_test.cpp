/*
 * Checks how error texts become codes, titles and messages, at the level of a whole job, one file
 * row and one preflight side. The inputs are partly real failures, made by a socket, a local read
 * and two ended contexts, and partly literal texts, so both the platform's wording and the order
 * of the rules are covered. Texts that hold the words of several rules fix which rule wins. The
 * last tests cover the outcome drawn from file counts and the side prefix of preflight codes.
 */
#include "internal/transfer/errors.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/context.hpp"
#include "internal/protocol/local.hpp"

namespace varnel::transfer {
namespace {

// The text of a real refused connection on this machine: bind a port, close it, dial it.
base::Error refusedConnection() {
  // addr keeps port 0, so bind takes a free port and getsockname writes it back into addr. Once
  // the socket is closed nothing listens there, and the dial below meets a refusal without a fixed
  // port number.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  int rc = ::connect(c, reinterpret_cast<sockaddr*>(&addr), len);
  // errno is copied before close, which may overwrite it.
  int err = rc == 0 ? 0 : errno;
  ::close(c);
  return base::errnoError(err, "dial tcp 127.0.0.1");
}

// The handler's own error gets one more layer of text, as a caller would add it, so the case also
// shows that the cause's words survive wrapping.
base::Error missingLocalFile() {
  protocol::Local local;
  protocol::Endpoint ep;
  ep.Path = "/nonexistent-varnel-base";
  auto r = local.ReadFile(base::Context::background(), ep, "x.txt");
  return r ? base::Error("unexpectedly opened") : r.error().wrap("open source");
}

TEST(ClassifyError, PlatformTextsAndRuleOrder) {
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  // Both contexts must have ended before the table is built, because it takes err().error() from
  // each. This one is cancelled at once; the other has a deadline of 1 ms, which the wait of up to
  // 5 seconds lets pass.
  cancel();
  auto [late, stop] = base::withTimeout(base::Context::background(), std::chrono::milliseconds(1));
  late.waitUntil(base::Clock::now() + std::chrono::seconds(5));
  struct Case {
    base::Error err;
    const char* code;
    const char* title;
  };
  // ClassifyError is given no side, so its authentication, path and unreachable codes all read
  // SRC_ here. The refused dial contains "dial tcp" like the i/o timeout row, yet must stay
  // "Connection Refused". The upper-case SMB row shows that case is ignored, and that "access
  // denied" means a failed login while the text of EACCES means a missing permission.
  const Case cases[] = {
      {missingLocalFile(), "SRC_PATH_NOT_FOUND", "Path Not Found"},
      {base::errnoError(EACCES, "open /srv/x"), "PERMISSION_DENIED", "Permission Denied"},
      {base::errnoError(EPERM, "chmod"), "PERMISSION_DENIED", "Permission Denied"},
      {base::errnoError(ENOSPC, "write /d/f"), "DISK_FULL", "Disk Full"},
      {base::errnoError(EDQUOT, "write /d/f"), "DISK_FULL", "Disk Full"},
      {refusedConnection(), "SRC_UNREACHABLE", "Connection Refused"},
      {base::Error("SSH dial 127.0.0.1:2222: connection refused"), "SRC_UNREACHABLE",
       "Connection Refused"},
      {base::errnoError(EHOSTUNREACH, "connect"), "SRC_UNREACHABLE", "Host Unreachable"},
      {base::errnoError(ENETUNREACH, "connect"), "SRC_UNREACHABLE", "Host Unreachable"},
      {base::errnoError(ETIMEDOUT, "connect"), "TIMEOUT", "Connection Timed Out"},
      {late.err().error(), "TIMEOUT", "Connection Timed Out"},
      // libcurl's low-speed limit, as a silent S3 endpoint ends a request
      {base::Error("listing objects: Operation too slow. Less than 1 bytes/sec transferred the "
                   "last 60 seconds"),
       "TIMEOUT", "Connection Timed Out"},
      {base::errnoError(ECONNRESET, "read"), "CONNECTION_LOST", "Connection Lost"},
      {base::errnoError(EPIPE, "write"), "CONNECTION_LOST", "Connection Lost"},
      {base::Error("copy: unexpected EOF"), "CONNECTION_LOST", "Connection Lost"},
      {ctx.err().error(), "CANCELLED", "Job Cancelled"},
      {base::Error("SMB: ACCESS DENIED"), "SRC_AUTH_FAILED", "Authentication Failed"},
      // rule 1 before rule 4, rule 6 before rule 7
      {base::Error("login incorrect: file not found"), "SRC_AUTH_FAILED", "Authentication Failed"},
      {base::Error("dial tcp 10.0.0.1:22: i/o timeout"), "SRC_UNREACHABLE", "Host Unreachable"},
      {base::Error("remote said: key not found"), "SRC_PATH_NOT_FOUND", "Path Not Found"},
      {base::Error("something odd"), "TRANSFER_ERROR", "Transfer Error"},
      // the overlap rule comes first: its paths may hold any other rule's words
      {base::Error("Source and destination overlap: /data/eof and /data/eof/not found"),
       "SAME_LOCATION", "Same Location"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    auto got = ClassifyError(c.err);
    EXPECT_EQ(got.Code, c.code);
    EXPECT_EQ(got.Title, c.title);
    // Every class, the TRANSFER_ERROR fallback included, must give the user a message and at least
    // one suggestion.
    EXPECT_FALSE(got.Message.empty());
    EXPECT_FALSE(got.Suggestions.empty());
  }
}

TEST(ClassifyError, NoErrorAndTexts) {
  auto none = ClassifyError(std::nullopt);
  EXPECT_EQ(none.Code, "");
  EXPECT_EQ(none.Title, "No Error");
  EXPECT_TRUE(none.Suggestions.empty());

  auto timeout = ClassifyError(base::Error("timed out"));
  EXPECT_EQ(timeout.Message, "The operation took too long and was cancelled.");
  // A fatal assertion, since indexing an empty list on the next line would be undefined.
  ASSERT_EQ(timeout.Suggestions.size(), 4u);
  EXPECT_EQ(timeout.Suggestions[0],
            "The remote server may be slow or overloaded \u2014 try again later");
  auto cancelled = ClassifyError(base::Error("context canceled"));
  EXPECT_EQ(cancelled.Suggestions,
            std::vector<std::string>{
                "Re-run the job when ready \u2014 it will resume from where it left off in copy "
                "mode"});
}

// File rows have rules of their own: "Access Denied" is "Permission Denied" here but a failed
// login in ClassifyError, and an i/o timeout is plainly "Timeout".
TEST(ClassifyFileError, ItsOwnTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"open /x: Access Denied", "Permission Denied"},
      {"write /d: no space left on device", "Disk Full"},
      {"open /x: no such file or directory", "File Not Found"},
      {"write: broken pipe", "Connection Lost"},
      {"read: i/o timeout", "Timeout"},
      {"write x.bin: Operation too slow. Less than 1 bytes/sec transferred the last 60 seconds",
       "Timeout"},
      {"ssh: authentication refused", "Auth Failed"},
      {"The system cannot find the file specified.", "Transfer Error"},
  };
  for (auto [msg, title] : cases)
    EXPECT_EQ(ClassifyFileError(msg), title) << msg;
  // The same text falls through to the fallback for a file row, but ClassifyError knows it as a
  // missing path.
  EXPECT_EQ(ClassifyError(base::Error("The system cannot find the file specified.")).Title,
            "Path Not Found");
}

TEST(ClassifyJobOutcome, Counts) {
  // Skipped files are no failure, and neither are files not accounted for: 3 of 10 skipped and
  // none failed gives the empty outcome.
  EXPECT_EQ(ClassifyJobOutcome(10, 0, 0, 3).Code, "");
  EXPECT_EQ(ClassifyJobOutcome(10, 0, 0, 3).Message, "");
  auto all = ClassifyJobOutcome(5, 0, 5, 0);
  EXPECT_EQ(all.Code, "ALL_FILES_FAILED");
  EXPECT_EQ(all.Message, "All 5 file(s) failed to transfer");
  // The counts add up, 3 done + 2 failed + 1 skipped = 6, and one failure beside a success is
  // enough for the partial code.
  auto some = ClassifyJobOutcome(6, 3, 2, 1);
  EXPECT_EQ(some.Code, "PARTIAL_FAILURE");
  EXPECT_EQ(some.Message, "2 of 6 file(s) failed to transfer (3 succeeded, 1 skipped)");
}

TEST(PreflightCode, KeepsOnlyAuthAndPathPerSide) {
  base::Error auth("authentication failed"), missing("no such file or directory"),
      perm("permission denied");
  EXPECT_EQ(PreflightCode("src", auth), "SRC_AUTH_FAILED");
  EXPECT_EQ(PreflightCode("src", missing), "SRC_PATH_NOT_FOUND");
  // A permission error has no code per side, so it becomes that side's UNREACHABLE.
  EXPECT_EQ(PreflightCode("src", perm), "SRC_UNREACHABLE");
  EXPECT_EQ(PreflightCode("dst", auth), "DST_AUTH_FAILED");
  EXPECT_EQ(PreflightCode("dst", missing), "DST_PATH_NOT_FOUND");
  EXPECT_EQ(PreflightCode("dst", perm), "DST_UNREACHABLE");
  // An unknown side gives the general code even for an error that would otherwise be classified.
  EXPECT_EQ(PreflightCode("both", auth), "TRANSFER_ERROR");
}

}  // namespace
}  // namespace varnel::transfer
