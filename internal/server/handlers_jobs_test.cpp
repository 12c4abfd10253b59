/*
 * Drives the job actions and pages over HTTP against a live server and checks the answers together
 * with the stored rows, the files on disk and the bus events. Each test gets its own server,
 * signed-in client and local pair from the fixture. A run goes on after its answer, so the tests
 * first poll for the newest job row and then for the job's end. Where a job must be caught in the
 * middle, a bandwidth cap is set before it starts and lifted when a copy should finish quickly.
 */
#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "internal/server/job_pages_testing.hpp"
#include "internal/transfer/engine/engine.hpp"

namespace varnel::server {
namespace {

using namespace testing;
using testing::Client;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::TestServer;

// Members are initialised in the order written, and the client, the pair and the queries all come
// from ts, so ts has to stay first. It is also destroyed last.
struct JobActions : ::testing::Test {
  TestServer ts;
  Client c = ts.signedIn();
  LocalPair pair = makeLocalPair(ts);
  const q::Queries& qs = ts.server().queries();
  base::Context ctx = base::Context::background();

  // A failed count gives -1, so that an error cannot pass for a job with no file rows.
  std::int64_t fileRows(const std::string& job) {
    return qs.CountJobFilesByJob(ctx, job).value_or(-1);
  }
  // The newest job of the pair other than `except`, once one exists.
  std::string newestJob(const std::string& except = "") {
    // Looks only at the first listed row, so `except` must name the job that was newest before the
    // new one was started. Empty when no other job turns up in time.
    std::string found;
    waitFor([&] {
      auto rows = qs.ListJobsPaginated(ctx, {.Limit = 1, .Offset = 0});
      if (rows && !rows->empty() && (*rows)[0].ID != except) found = (*rows)[0].ID;
      return !found.empty();
    });
    return found;
  }
  // Waits for the row and the engine both, because a cancelled job's row can read CANCELLED while
  // its workers are still winding down. If the wait runs out, the state of that moment is returned
  // and shows up in the caller's comparison.
  std::string waitForEnd(const std::string& job) {
    waitFor([&] {
      auto s = jobState(ts, job);
      return (s == "COMPLETED" || s == "FAILED" || s == "CANCELLED") &&
             !ts.server().engine()->IsRunning(job);
    });
    return jobState(ts, job);
  }
};

// Pins the bodies byte for byte: which key holds the text ("error" or "message"), the alphabetical
// key order of nlohmann's default object, and the newline at the end.
TEST_F(JobActions, AnswerShapes) {
  // Has a row but is unknown to the engine, so it reaches the state check of the re-run and the
  // "not running" answer of the priority change.
  const std::string completed = makeJob(ts, pair.pairID, "COMPLETED");
  struct Case {
    std::string target, body;
    int status;
    std::string want;
  } cases[] = {
      {"/api/pairs/nope/run", "", 404, R"({"error":"job not found","status":"error"})"},
      {"/api/jobs/nope/cancel", "", 200,
       R"({"error":"job not found or not running","status":"error"})"},
      {"/api/jobs/nope/rerun", "", 404, R"({"message":"Job not found","status":"error"})"},
      {"/api/jobs/" + completed + "/rerun", "", 400,
       R"({"message":"Only failed or cancelled jobs can be re-run","status":"error"})"},
      {"/api/jobs/nope/prioritize", "", 200,
       R"({"error":"job not found or not running","status":"error"})"},
      {"/api/jobs/" + completed + "/deprioritize", "", 200,
       R"({"error":"job not found or not running","status":"error"})"},
      {"/api/jobs/nope/delete", "", 200, R"({"status":"ok"})"},
      {"/api/jobs/clear", "mode=Completed", 400,
       R"({"error":"invalid mode: use completed, failed, or finished"})"},
      {"/api/jobs/clear", "", 400,
       R"({"error":"invalid mode: use completed, failed, or finished"})"},
  };
  for (const auto& k : cases) {
    auto r = post(c, k.target, k.body, "application/x-www-form-urlencoded");
    EXPECT_EQ(r.status, k.status) << k.target;
    EXPECT_EQ(r.body, k.want + "\n") << k.target;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << k.target;
  }
  // None of the refused actions above touched the row.
  EXPECT_EQ(jobState(ts, completed), "COMPLETED");

  // Resume answers plain text, at once, with the engine's refusal.
  auto refused = post(c, "/api/jobs/" + completed + "/resume");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            "job " + completed + " is COMPLETED \u2014 can only resume FAILED or CANCELLED jobs\n");
  EXPECT_THAT(refused.header("Content-Type"), StartsWith("text/plain"));
  // An unknown id is a 400 here too, not the 404 of the re-run, since the engine's own load error
  // is passed on.
  auto unknown = post(c, "/api/jobs/nope/resume");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_THAT(unknown.body, StartsWith("load job nope: "));

  // Without the CSRF header the filter refuses before any action runs.
  auto bare = c.request("POST", "/api/jobs/" + completed + "/delete");
  EXPECT_EQ(bare.status, 403);
  // The row is still there, so the delete did not run behind the 403.
  EXPECT_EQ(jobState(ts, completed), "COMPLETED");
}

TEST_F(JobActions, DeleteAndClear) {
  auto sub = ts.server().eventBus()->Subscribe();
  // Counts the stats events since the last call, as receiving takes them off the queue. It reads
  // on until its 200 ms are over, so an event too many is caught as well as a missing one.
  auto statsEvents = [&] {
    int n = 0;
    auto [poll, cancel] = base::withTimeout(ctx, std::chrono::milliseconds(200));
    while (auto e = sub.queue->receive(poll))
      n += e->Type == "stats_updated";
    return n;
  };

  // The last argument is the number of file rows, so the delete below has three of them to remove
  // besides the job.
  const std::string done = makeJob(ts, pair.pairID, "COMPLETED", 3);
  auto r = post(c, "/api/jobs/" + done + "/delete");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(fileRows(done), 0);
  EXPECT_FALSE(qs.GetJob(ctx, done));
  EXPECT_EQ(statsEvents(), 1);

  // One job in each state that a clear may remove, and a pending one that has to survive all three
  // modes.
  const std::string completed = makeJob(ts, pair.pairID, "COMPLETED", 2);
  const std::string failed = makeJob(ts, pair.pairID, "FAILED", 2);
  const std::string cancelled = makeJob(ts, pair.pairID, "CANCELLED", 2);
  const std::string pending = makeJob(ts, pair.pairID, "PENDING", 1);

  // The mode from the form body, then from the query when the body has none.
  r = post(c, "/api/jobs/clear", "mode=failed", "application/x-www-form-urlencoded");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
  EXPECT_FALSE(qs.GetJob(ctx, failed));
  EXPECT_EQ(fileRows(failed), 0);
  // Clearing the failed jobs must leave the completed one, which is the next to go.
  EXPECT_TRUE(qs.GetJob(ctx, completed));
  EXPECT_EQ(post(c, "/api/jobs/clear?mode=completed").status, 200);
  EXPECT_FALSE(qs.GetJob(ctx, completed));
  EXPECT_TRUE(qs.GetJob(ctx, cancelled));
  // Only the cancelled job is left for this mode to remove; neither of the two narrower modes
  // covers it.
  EXPECT_EQ(post(c, "/api/jobs/clear", "mode=finished", "application/x-www-form-urlencoded").status,
            200);
  EXPECT_FALSE(qs.GetJob(ctx, cancelled));
  EXPECT_EQ(fileRows(cancelled), 0);
  EXPECT_TRUE(qs.GetJob(ctx, pending));
  EXPECT_EQ(fileRows(pending), 1);
  // One event for each of the three clears.
  EXPECT_EQ(statsEvents(), 3);
  ts.server().eventBus()->Unsubscribe(sub.id);
}

// Follows one run from the button to the copied files, the job page and the file list, then starts
// a re-run of a failed job.
TEST_F(JobActions, RunCopiesThePairAndTheJobPageShowsIt) {
  writeFile(pair.src / "a.txt", "alpha");
  // In a subfolder that the destination lacks, so the run has to create it, and the list has to
  // show the path relative to the source.
  writeFile(pair.src / "sub/b.txt", std::string(100000, 'b'));
  auto r = post(c, "/api/pairs/" + pair.pairID + "/run");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"transfer started","status":"ok"})"
                    "\n");
  // The 200 promised that the row exists, not that the copy is done, so the end is waited for
  // separately.
  const std::string job = newestJob();
  ASSERT_FALSE(job.empty());
  EXPECT_EQ(waitForEnd(job), "COMPLETED");
  EXPECT_EQ(readFile(pair.dst / "a.txt"), "alpha");
  EXPECT_EQ(readFile(pair.dst / "sub/b.txt"), std::string(100000, 'b'));

  auto page = c.get("/jobs/" + job);
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("Photos"));
  EXPECT_THAT(page.body, HasSubstr("COMPLETED"));
  EXPECT_THAT(page.body, HasSubstr("2 / 2 files"));
  EXPECT_THAT(page.body, HasSubstr("class=\"btn-delete\""));

  auto list = c.get("/api/jobs/" + job + "/files?filter=DONE");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(list.body, HasSubstr("Files (2)"));
  EXPECT_THAT(list.body, HasSubstr("sub/b.txt"));
  EXPECT_THAT(c.get("/api/jobs/" + job + "/files?filter=FAILED").body,
              HasSubstr("No files match this filter."));
  // The list of an unknown job is an empty list, whereas its page, below, redirects to the
  // dashboard.
  EXPECT_THAT(c.get("/api/jobs/unknown/files").body, HasSubstr("Files (0)"));

  auto missing = c.get("/jobs/unknown");
  EXPECT_EQ(missing.status, 303);
  EXPECT_EQ(missing.header("Location"), "/dashboard");

  // A failed job can be run again: a new job, the old row unchanged.
  const std::string failed = makeJob(ts, pair.pairID, "FAILED");
  auto rerun = post(c, "/api/jobs/" + failed + "/rerun");
  EXPECT_EQ(rerun.status, 200);
  EXPECT_EQ(rerun.body, "{\"status\":\"ok\"}\n");
  // The failed row is excluded, so what comes back can only be the job that the re-run made.
  const std::string again = newestJob(failed);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(waitForEnd(again), "COMPLETED");
  EXPECT_EQ(jobState(ts, failed), "FAILED");
}

// One file of two fails, which makes the whole job FAILED with PARTIAL_FAILURE. The cause then has
// to show in both places: beside the file in the list and on the page's error card.
TEST_F(JobActions, FailedFileShowsItsClassifiedError) {
  writeFile(pair.src / "ok.txt", "fine");
  writeFile(pair.src / "clash.txt", "data");
  // A folder where the copy must go: the write fails whoever runs the test.
  fs::create_directories(pair.dst / "clash.txt" / "inside");
  post(c, "/api/pairs/" + pair.pairID + "/run");
  const std::string job = newestJob();
  EXPECT_EQ(waitForEnd(job), "FAILED");
  auto stored = qs.GetJob(ctx, job);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ErrorCode, "PARTIAL_FAILURE");

  auto list = c.get("/api/jobs/" + job + "/files?filter=FAILED");
  EXPECT_THAT(list.body, HasSubstr("clash.txt"));
  EXPECT_THAT(list.body, HasSubstr("<span class=\"file-error-category\">"));
  auto page = c.get("/jobs/" + job);
  EXPECT_THAT(page.body, HasSubstr("id=\"error-card\""));
  EXPECT_THAT(page.body, HasSubstr("Partial Transfer Failure"));
  EXPECT_THAT(page.body, HasSubstr("PARTIAL_FAILURE"));
  // The card links to the connection's edit form, where the user can act on the error.
  EXPECT_THAT(page.body, HasSubstr("href=\"/connections/" + pair.connectionID + "/edit\""));
}

// A stored error text that is not UTF-8 (a remote name's bytes) shows as U+FFFD.
TEST_F(JobActions, AnErrorTextThatIsNotUtf8ShowsAsReplacementCharacters) {
  // UpdateJobFailed below turns this pending row into a failed one without running anything, so
  // the exact bytes of the error text are under the test's control.
  const std::string job = makeJob(ts, pair.pairID, "PENDING");
  ASSERT_TRUE(qs.UpdateJobFailed(
      ctx, {.ErrorMessage = "listing /in/\xff\xfe: connection refused", .ID = job}));
  auto page = c.get("/jobs/" + job);
  EXPECT_EQ(page.status, 200);
  // The bytes ff and fe never occur in UTF-8, so each becomes one U+FFFD of its own, written ef bf
  // bd.
  EXPECT_THAT(page.body, HasSubstr("/in/\xef\xbf\xbd\xef\xbf\xbd: connection refused"));
  // The raw byte must be gone altogether, not merely joined by a replacement.
  EXPECT_EQ(page.body.find('\xff'), std::string::npos);
}

// A pair edited to write inside its own source is refused at the preflight: nothing moves,
// and the job page names the code with its advice.
TEST_F(JobActions, OverlappingPairIsRefusedAndExplained) {
  writeFile(pair.src / "a.txt", "alpha");
  // Lies in the folder that is about to become the destination, so a run that went ahead would
  // have files on both sides to move or overwrite.
  writeFile(pair.src / "in/b.txt", "bravo");
  auto edit =
      c.postForm("/pairs/" + pair.pairID + "/edit", {{"name", "Photos"},
                                                     {"mode", "move_overwrite"},
                                                     {"schedule", ""},
                                                     {"enabled", "1"},
                                                     {"src_connection_id", pair.connectionID},
                                                     {"src_subpath", "src"},
                                                     {"dst_connection_id", pair.connectionID},
                                                     {"dst_subpath", "src/in"},
                                                     {"filter_include", ""},
                                                     {"filter_exclude", ""},
                                                     {"filter_date_after", ""},
                                                     {"filter_date_before", ""}});
  ASSERT_EQ(edit.status, 303) << edit.body;
  // The request still succeeds: the job row is made first, and the refusal is then recorded on
  // that job.
  ASSERT_EQ(post(c, "/api/pairs/" + pair.pairID + "/run").status, 200);
  const std::string job = newestJob();
  EXPECT_EQ(waitForEnd(job), "FAILED");
  auto stored = qs.GetJob(ctx, job);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ErrorCode, "SAME_LOCATION");
  EXPECT_EQ(stored->ErrorMessage, "Source and destination overlap: " + pair.src.string() + " and " +
                                      (pair.src / "in").string());
  EXPECT_EQ(readFile(pair.src / "a.txt"), "alpha");
  EXPECT_EQ(readFile(pair.src / "in/b.txt"), "bravo");
  // Counts a.txt, in and in/b.txt, which makes 3; a temporary or marker file left by the run would
  // raise the number.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(pair.src))
    ++entries;
  EXPECT_EQ(entries, 3u);
  // The refusal came before any file was recorded for the job.
  EXPECT_EQ(fileRows(job), 0);

  auto page = c.get("/jobs/" + job);
  EXPECT_THAT(page.body, HasSubstr("Same Location"));
  EXPECT_THAT(page.body, HasSubstr("SAME_LOCATION"));
  EXPECT_THAT(page.body,
              HasSubstr("Choose a destination folder that is neither the source folder nor "
                        "inside it"));
}

// Keeps one slow job running and tries every action against it in turn. The order matters: the
// conflicts and the priority need it running, and the resume at the end needs it cancelled with
// work left.
TEST_F(JobActions, LongJobConflictsPriorityCancelAndResume) {
  auto& engine = *ts.server().engine();
  // 6 << 20 is 6 MiB, so under the cap of 1 MiB/s the copy has about six seconds' worth of data.
  const std::string data(6 << 20, 'x');
  writeFile(pair.src / "big.bin", data);
  engine.UpdateBandwidthConfig(80, 1);  // 1 MiB/s: the copy takes seconds

  ASSERT_EQ(post(c, "/api/pairs/" + pair.pairID + "/run").status, 200);
  const std::string job = newestJob();
  // Both views are needed: the delete is refused by the engine's table, while the page goes by the
  // row's state.
  ASSERT_TRUE(waitFor([&] { return engine.IsRunning(job) && jobState(ts, job) == "RUNNING"; }));

  auto del = post(c, "/api/jobs/" + job + "/delete");
  EXPECT_EQ(del.status, 409);
  EXPECT_EQ(del.body, "{\"error\":\"cannot delete a running job \u2014 cancel it first\"}\n");
  EXPECT_TRUE(qs.GetJob(ctx, job));

  // While it runs, no other start of its pair makes a job: JSON answers 409, the resume its
  // plain-text refusal.
  const std::string busy =
      "pair " + qs.GetTransferPair(ctx, pair.pairID)->Name + " already has a running job";
  // A FAILED row passes the state checks of re-run and resume, so the busy pair is the only reason
  // left to refuse them.
  const std::string ended = makeJob(ts, pair.pairID, "FAILED", 1);
  // Taken after the extra row was added, so an equal count later proves that none of the three
  // refused starts made a job.
  const std::int64_t jobs = qs.CountAllJobs(ctx).value_or(-1);
  auto again = post(c, "/api/pairs/" + pair.pairID + "/run");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, nlohmann::json({{"status", "error"}, {"error", busy}}).dump() + "\n");
  auto rerun = post(c, "/api/jobs/" + ended + "/rerun");
  EXPECT_EQ(rerun.status, 409);
  EXPECT_EQ(rerun.body, nlohmann::json({{"status", "error"}, {"message", busy}}).dump() + "\n");
  auto resumeBusy = post(c, "/api/jobs/" + ended + "/resume");
  EXPECT_EQ(resumeBusy.status, 400);
  EXPECT_EQ(resumeBusy.body, busy + "\n");
  EXPECT_EQ(qs.CountAllJobs(ctx).value_or(-1), jobs);

  // Subscribed before the request, or the event could be published with nobody listening.
  auto sub = ts.server().eventBus()->Subscribe();
  auto prio = post(c, "/api/jobs/" + job + "/prioritize");
  EXPECT_EQ(prio.body, R"({"message":"job prioritized","status":"ok"})"
                       "\n");
  EXPECT_EQ(qs.GetJob(ctx, job)->Prioritized, 1);
  std::optional<events::Event> prioritized;
  auto [wait, cancelWait] = base::withTimeout(ctx, std::chrono::seconds(5));
  // The running job may publish other events on the same queue; they are passed over until the
  // right one comes or the five seconds end.
  while (auto e = sub.queue->receive(wait))
    if (e->Type == "job_prioritized") {
      prioritized = e;
      break;
    }
  ts.server().eventBus()->Unsubscribe(sub.id);
  ASSERT_TRUE(prioritized);
  EXPECT_EQ(prioritized->Data.at("job_id"), events::DataValue(job));
  EXPECT_EQ(prioritized->Data.at("prioritized"), events::DataValue(true));
  EXPECT_EQ(post(c, "/api/jobs/" + job + "/deprioritize").body,
            R"({"message":"job deprioritized","status":"ok"})"
            "\n");
  // The stored mark has to go back as well, not just the engine's.
  EXPECT_EQ(qs.GetJob(ctx, job)->Prioritized, 0);

  auto page = c.get("/jobs/" + job);
  EXPECT_THAT(page.body, HasSubstr("Cancel Job"));
  auto cancel = post(c, "/api/jobs/" + job + "/cancel");
  EXPECT_EQ(cancel.body, R"({"message":"job cancelled","status":"ok"})"
                         "\n");
  EXPECT_EQ(waitForEnd(job), "CANCELLED");
  // An ended job has no priority to change, and its row keeps its mark.
  EXPECT_EQ(post(c, "/api/jobs/" + job + "/prioritize").body,
            R"({"error":"job not found or not running","status":"error"})"
            "\n");
  EXPECT_EQ(qs.GetJob(ctx, job)->Prioritized, 0);

  // The resume answers once the resumed job has ended, with its page.
  engine.UpdateBandwidthConfig(80, 0);
  auto resumed = post(c, "/api/jobs/" + job + "/resume");
  ASSERT_EQ(resumed.status, 303) << resumed.body;
  const std::string location = resumed.header("Location");
  ASSERT_THAT(location, StartsWith("/jobs/"));
  // "/jobs/" is six characters long; what follows is the new job's id.
  const std::string newJob = location.substr(6);
  // No wait is needed: the redirect is sent only after the job has ended and left the engine.
  EXPECT_EQ(jobState(ts, newJob), "COMPLETED");
  EXPECT_FALSE(engine.IsRunning(newJob));
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of file content.
  EXPECT_TRUE(readFile(pair.dst / "big.bin") == data);
}

// Two large files under a 1 MiB/s cap: neither ends for seconds, yet the job page and the
// dashboard show what they have written; once the job is cancelled, the rows it cut off read
// "Interrupted".
TEST_F(JobActions, RunningJobShowsCopiedBytesAndEndedOneItsCutOffRows) {
  auto& engine = *ts.server().engine();
  writeFile(pair.src / "one.bin", std::string(6 << 20, 'a'));
  writeFile(pair.src / "two.bin", std::string(6 << 20, 'b'));
  engine.UpdateBandwidthConfig(80, 1);
  ASSERT_EQ(post(c, "/api/pairs/" + pair.pairID + "/run").status, 200);
  const std::string job = newestJob();
  // The text between the mark and the next tag: from value-transferred">3 MB< it takes "3 MB".
  // Empty when the page shows no such value.
  auto transferred = [&] {
    const std::string body = c.get("/jobs/" + job).body;
    const std::string mark = "value-transferred\">";
    auto at = body.find(mark);
    if (at == std::string::npos) return std::string();
    at += mark.size();
    return body.substr(at, body.find('<', at) - at);
  };
  auto storedBytes = [&] {
    auto row = qs.GetJob(ctx, job);
    return row && row->DoneBytes.Valid ? row->DoneBytes.Int64 : 0;
  };
  // All conditions must hold in one poll. The stored count has to be 0 still, so a figure on the
  // page other than "0 B" can only have come from the engine's live count.
  ASSERT_TRUE(waitFor([&] {
    if (jobState(ts, job) != "RUNNING" || storedBytes() != 0) return false;
    const std::string shown = transferred();
    return !shown.empty() && shown != "0 B" &&
           c.get("/api/jobs/" + job + "/files").body.find("Transferring") != std::string::npos;
  })) << transferred();
  // The dashboard's job table must use the live count too, and not the zero in the row.
  EXPECT_THAT(c.get("/api/dashboard/jobs").body, Not(HasSubstr("<td>0 B</td>")));

  post(c, "/api/jobs/" + job + "/cancel");
  EXPECT_EQ(waitForEnd(job), "CANCELLED");
  engine.UpdateBandwidthConfig(80, 0);
  auto files = c.get("/api/jobs/" + job + "/files").body;
  EXPECT_THAT(files, HasSubstr("file-state-interrupted\">Interrupted<"));
  // No row may go on reading as in progress once the job has ended.
  EXPECT_THAT(files, Not(HasSubstr("Transferring")));
}

// A job of the pair cancelled part-way through a capped copy, so a resume has work left.
std::string cancelledMidCopy(JobActions& t) {
  // The cap is left in place on return. Both callers count on it: a resume at full speed could end
  // before they get to interrupt it.
  auto& engine = *t.ts.server().engine();
  writeFile(t.pair.src / "big.bin", std::string(6 << 20, 'y'));
  engine.UpdateBandwidthConfig(80, 1);
  EXPECT_EQ(post(t.c, "/api/pairs/" + t.pair.pairID + "/run").status, 200);
  const std::string job = t.newestJob();
  // Cancelling only from RUNNING on makes sure that the run has really begun, not just been
  // recorded.
  EXPECT_TRUE(waitFor([&] { return jobState(t.ts, job) == "RUNNING"; }));
  post(t.c, "/api/jobs/" + job + "/cancel");
  EXPECT_EQ(t.waitForEnd(job), "CANCELLED");
  return job;
}

TEST_F(JobActions, ResumeIsCancelledWhenTheClientGivesUp) {
  const std::string job = cancelledMidCopy(*this);
  // A raw connection, because the usual post would block until the resume is answered, and the
  // test has to act before that.
  RawConn conn(ts.port());
  conn.sendRequest(c, "POST", "/api/jobs/" + job + "/resume");
  // The cancelled job is passed over, so this is the row that the resume made.
  const std::string resumed = newestJob(job);
  ASSERT_FALSE(resumed.empty());
  ASSERT_TRUE(waitFor([&] { return jobState(ts, resumed) == "RUNNING"; }));
  EXPECT_EQ(conn.received(), "");  // no answer while the job runs
  // Hanging up ends the request's context, under which the resumed job runs; nobody calls cancel.
  conn.close();
  EXPECT_EQ(waitForEnd(resumed), "CANCELLED");
}

// The other half of the joined context: here the client stays connected and the server's stop has
// to end the job.
TEST_F(JobActions, ShutdownCancelsAResumeInProgress) {
  const std::string job = cancelledMidCopy(*this);
  RawConn conn(ts.port());
  conn.sendRequest(c, "POST", "/api/jobs/" + job + "/resume");
  const std::string resumed = newestJob(job);
  ASSERT_TRUE(waitFor([&] { return jobState(ts, resumed) == "RUNNING"; }));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ts.server().Shutdown(ctx));
  // The bound lies below the six seconds that the capped file takes, so a shutdown that waited for
  // the copy to finish would exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(jobState(ts, resumed), "CANCELLED");
  // The client is not left hanging: its connection comes to an end as well.
  EXPECT_TRUE(conn.readToEnd());
}

// The answer has to wait for the job row, otherwise this failure could not reach the client. A
// locked database is not the Busy kind of error, so the status is 500 and not 409.
TEST_F(JobActions, RunNowAnswersTheErrorWhenNoJobRowCanBeMade) {
  // Another process's write transaction holds the database past the busy timeout.
  auto other = database::Open(ts.db()->path());
  ASSERT_TRUE(other);
  auto lock = (*other)->begin(ctx);
  ASSERT_TRUE(lock);
  auto r = post(c, "/api/pairs/" + pair.pairID + "/run");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"create job: database is locked","status":"error"})"
                    "\n");
  // Releases the write lock so that the count can show that no row came into being.
  ASSERT_TRUE((*lock)->rollback());
  EXPECT_EQ(qs.CountAllJobs(ctx).value_or(-1), 0);

  // A re-run of an ended job answers the same way.
  ASSERT_TRUE(qs.CreateJob(ctx, {.ID = "old-job", .PairID = pair.pairID}));
  // Puts the row in a state that may be run again, so the re-run gets as far as creating its job.
  ASSERT_TRUE(qs.UpdateJobFailed(ctx, {.ErrorMessage = "boom", .ID = "old-job"}));
  lock = (*other)->begin(ctx);
  ASSERT_TRUE(lock);
  r = post(c, "/api/jobs/old-job/rerun");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"message":"create job: database is locked","status":"error"})"
                    "\n");
  ASSERT_TRUE((*lock)->rollback());
  // Just the old job; the failed re-run added nothing.
  EXPECT_EQ(qs.CountAllJobs(ctx).value_or(-1), 1);
  // Removed so that the next count of 1, and the newest job, can only mean the job started below.
  ASSERT_TRUE(qs.DeleteJob(ctx, "old-job"));

  // With the database free again the same request starts the job.
  r = post(c, "/api/pairs/" + pair.pairID + "/run");
  EXPECT_EQ(r.body, R"({"message":"transfer started","status":"ok"})"
                    "\n");
  // Counted straight after the answer, with no polling, because the row exists before the answer
  // is sent.
  EXPECT_EQ(qs.CountAllJobs(ctx).value_or(-1), 1);
  EXPECT_EQ(waitForEnd(newestJob()), "COMPLETED");
}

// A job from the run button is not tied to its request, so the shutdown has to reach it through
// the engine and not through the connection.
TEST_F(JobActions, ShutdownCancelsAJobStartedFromTheWeb) {
  auto& engine = *ts.server().engine();
  writeFile(pair.src / "big.bin", std::string(6 << 20, 'z'));
  engine.UpdateBandwidthConfig(80, 1);
  ASSERT_EQ(post(c, "/api/pairs/" + pair.pairID + "/run").status, 200);
  const std::string job = newestJob();
  ASSERT_TRUE(waitFor([&] { return jobState(ts, job) == "RUNNING"; }));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ts.server().Shutdown(ctx));
  // As with the resume above, well under the time that the capped 6 MiB would need.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  // Written by the shutdown itself, not by the job winding down later.
  EXPECT_EQ(jobState(ts, job), "CANCELLED");
  // The end time is stored along with the state: 19 characters are a date, a separator and a time
  // to the second (10 + 1 + 8), and an empty field would fail.
  EXPECT_TRUE(qs.GetJob(ctx, job)->CompletedAt.size() == 19u);
}

}  // namespace
}  // namespace varnel::server
