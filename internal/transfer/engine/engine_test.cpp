/*
 * Runs the job engine through whole jobs and checks what each one leaves behind: job and file
 * rows, events, result e-mails, log lines and the files at both ends. A test sets up handlers,
 * connections and a transfer pair through the fixture, starts the job with run, or with runAsync
 * when it must act while the job is held, and then reads the results by job id. Some tests copy
 * real folders through the local handler; others use in-memory fakes whose listings and errors are
 * set in advance. Handlers and failures have to be in place before the job starts. Mails pile up
 * over a test while drainEvents empties the event queue, so a test with several jobs drains
 * between them and looks at the last mail or compares counts. The tests at the end call the
 * duration, row id and folder helpers directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>

#include "internal/base/strings.hpp"
#include "internal/database/db_testing.hpp"
#include "internal/protocol/local.hpp"
#include "internal/transfer/engine/engine_testing.hpp"

namespace varnel::transfer::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string dataOf(const events::Event& e, const std::string& key) {
  auto it = e.Data.find(key);
  return it == e.Data.end() ? "<none>" : std::get<std::string>(it->second);
}

// The pair is loaded before a job row is made, so a failure there comes back as the call's own
// error and leaves neither a row nor an event to clean up.
TEST_F(EngineTest, UnknownPairMakesNoJob) {
  auto id = engine_->RunJob(ctx, "no-such-pair");
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().message().starts_with("load pair: ")) << id.error().message();
  EXPECT_THAT(drainEvents(), IsEmpty());
  EXPECT_EQ(database::testing::count(*db_, "SELECT COUNT(*) FROM jobs"), 0);
}

// Real folders through the local handler: the copy, then a re-run that finds nothing to do.
TEST_F(EngineTest, LocalCopyThenUnchangedRerun) {
  // One local handler and one connection serve both sides; only the pair's two paths tell source
  // from destination.
  auto local = protocol::NewLocal();
  useHandlers(local, local);
  auto conn = addConnection("local");
  auto src = std::filesystem::path(dir_) / "src", dst = std::filesystem::path(dir_) / "dst";
  writeFile(src / "a.txt", "alpha");
  writeFile(src / "deep/er/b.bin", std::string(300000, 'b'));
  // An empty file counts as a file but adds no bytes: 5 for "alpha", 300000 for b.bin and 0 here
  // make the 300005 expected below.
  writeFile(src / "empty", "");
  std::filesystem::create_directories(dst);
  auto pair = addPair(conn, src.string(), conn, dst.string(), "");

  auto id = run(pair);
  EXPECT_TRUE(readFile(dst / "deep/er/b.bin") == std::string(300000, 'b'));
  EXPECT_EQ(readFile(dst / "a.txt"), "alpha");
  EXPECT_TRUE(std::filesystem::exists(dst / "empty"));
  auto row = job(id);
  EXPECT_EQ(row.state, "COMPLETED");
  EXPECT_EQ(row.totalFiles, 3);
  EXPECT_EQ(row.doneFiles, 3);
  EXPECT_EQ(row.totalBytes, 300005);
  EXPECT_EQ(row.doneBytes, 300005);
  for (const auto& f : files(id))
    EXPECT_EQ(f.state, "DONE") << f.srcPath;
  auto evs = drainEvents();
  // Three files: progress after each, once more at the end, then the ending.
  EXPECT_THAT(eventTypes(evs),
              ElementsAre("job_started", "stats_updated", "stats_updated", "stats_updated",
                          "stats_updated", "job_completed", "stats_updated"));
  EXPECT_EQ(dataOf(evs[0], "pair_name"), "Nightly");
  EXPECT_EQ(dataOf(evs[1], "job_id"), id);
  // The type stats_updated comes in two forms: progress events carry the job's id, while the one
  // that follows the ending has no data at all.
  EXPECT_TRUE(evs.back().Data.empty());
  // The log shows the stored (empty) mode at creation and the effective one at the start.
  EXPECT_EQ(logs("job created").at(0)["mode"], "");
  EXPECT_EQ(logs("transfer starting").at(0)["mode"], "copy");
  auto m = mails();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].Status, "success");
  EXPECT_EQ(m[0].TotalFiles, 3);
  EXPECT_EQ(m[0].DoneFiles, 3);
  EXPECT_EQ(m[0].Bytes, 300005);
  // The whole text must match, so this holds only for a run shorter than a minute; a longer one
  // would read like "1m30s".
  EXPECT_THAT(m[0].Duration, ::testing::MatchesRegex("[0-9]+s"));
  EXPECT_EQ(m[0].JobID, id);
  EXPECT_EQ(m[0].PairID, pair);

  // Nothing changed in between, so each file is found at the destination with its size and the job
  // ends without copying.
  auto again = run(pair);
  row = job(again);
  EXPECT_EQ(row.state, "COMPLETED");
  EXPECT_EQ(row.skippedFiles, 3);
  EXPECT_EQ(row.totalFiles, 0);  // never RUNNING: the totals keep their defaults
  auto rows = files(again);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].state, "SKIPPED");
  // Row 0 is a.txt, and 5 B is the length of "alpha".
  EXPECT_EQ(rows[0].errorMessage, "Unchanged \u2014 same size (5 B) at destination");
  // No progress event comes before the ending, because no file reached the workers.
  EXPECT_THAT(eventTypes(drainEvents()),
              ElementsAre("job_started", "job_completed", "stats_updated"));
  m = mails();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1].Status, "success");
  EXPECT_EQ(m[1].SkippedFiles, 3);
  EXPECT_EQ(m[1].TotalFiles, 0);
}

// Enough files for the grouped inserts and the single-row remainder: every row in scan order,
// with its paths, size, state and message.
TEST_F(EngineTest, ManyFilesGetTheirRowsWhole) {
  auto local = protocol::NewLocal();
  useHandlers(local, local);
  auto conn = addConnection("local");
  auto src = std::filesystem::path(dir_) / "src", dst = std::filesystem::path(dir_) / "dst";
  std::vector<std::string> names;
  for (int i = 0; i < 150; ++i) {
    // The number gives both the folder and the size: i = 7 makes d1/f007.txt with 7 bytes, and i =
    // 0 an empty file. A row that got another file's values therefore shows up as a wrong size.
    names.push_back(fmt::format("d{}/f{:03}.txt", i % 3, i));
    writeFile(src / names.back(), std::string(static_cast<std::size_t>(i), 'x'));
  }
  // Sorted paths are the scan order expected of the rows: everything under d0 first, then d1, then
  // d2, although the files were created in turn across the three folders.
  std::sort(names.begin(), names.end());
  std::filesystem::create_directories(dst);
  auto pair = addPair(conn, src.string(), conn, dst.string(), "");

  auto rowsOf = [&](const std::string& jobID) {
    std::vector<std::vector<std::string>> out;
    // Ordering by rowid gives the rows as they were inserted, so the comparison checks the insert
    // order as well as the contents.
    auto st = db_->query(ctx,
                         "SELECT src_path, dst_path, size_bytes, state, error_message, "
                         "created_at IS NOT NULL, completed_at IS NOT NULL FROM job_files "
                         "WHERE job_id = ? ORDER BY rowid",
                         {jobID}, [&](const database::Row& r) {
                           std::vector<std::string> row;
                           // Each column is read as text, numbers included, so a whole row
                           // compares as one list of strings; the two IS NOT NULL columns come out
                           // as "1" when the time is set.
                           for (int c = 0; c < 7; ++c)
                             row.push_back(r.getText(c));
                           out.push_back(std::move(row));
                           return base::Status{};
                         });
    EXPECT_TRUE(st) << st.error().message();
    return out;
  };
  // The last seven characters are three digits and ".txt": for "d1/f007.txt", 11 characters long,
  // it takes "007" from position 4, and stoi reads that as decimal 7. A change to the name pattern
  // must be followed here.
  auto sizeOf = [](const std::string& name) { return std::stoi(name.substr(name.size() - 7, 3)); };

  auto first = rowsOf(run(pair));
  ASSERT_EQ(first.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(first[i],
              (std::vector<std::string>{names[i], names[i], std::to_string(sizeOf(names[i])),
                                        "DONE", "", "1", "1"}));
  // The second job writes rows of its own. A skipped row must have its completion time as well,
  // although no worker ever handled the file.
  auto again = rowsOf(run(pair));
  ASSERT_EQ(again.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto size = sizeOf(names[i]);
    EXPECT_EQ(again[i], (std::vector<std::string>{
                            names[i], names[i], std::to_string(size), "SKIPPED",
                            fmt::format("Unchanged \u2014 same size ({} B) at destination", size),
                            "1", "1"}));
  }
}

// A tree larger than a listing part: its re-run compares and records the files while both
// sides are still being listed. Every file gets its one row, unchanged or copied.
TEST_F(EngineTest, RerunOfALargeTreeRecordsEveryFileOnce) {
  auto local = protocol::NewLocal();
  useHandlers(local, local);
  auto conn = addConnection("local");
  auto src = std::filesystem::path(dir_) / "src", dst = std::filesystem::path(dir_) / "dst";
  std::map<std::string, std::string> want;  // path -> expected row state
  for (int i = 0; i < 1500; ++i) {
    auto name = fmt::format("d{:02}/s{}/f{:04}.txt", i % 12, i % 5, i);
    // Sizes run from 0 to 96, so the 200 bytes written later differ from each file's old size and
    // force a copy.
    writeFile(src / name, std::string(static_cast<std::size_t>(i % 97), 'x'));
    want[name] = "SKIPPED";
  }
  std::filesystem::create_directories(dst);
  auto pair = addPair(conn, src.string(), conn, dst.string(), "");
  ASSERT_EQ(job(run(pair)).doneFiles, 1500);
  // The step of 100 picks 15 numbers, 0 to 1400. Each gives one changed and one new file, so 30
  // files are copied and 1500 - 15 = 1485 are skipped.
  for (int i = 0; i < 1500; i += 100) {  // changed in size, and new
    auto changed = fmt::format("d{:02}/s{}/f{:04}.txt", i % 12, i % 5, i);
    writeFile(src / changed, std::string(200, 'y'));
    want[changed] = "DONE";
    writeFile(src / fmt::format("d{:02}/new{}.txt", i % 12, i), "new");
    want[fmt::format("d{:02}/new{}.txt", i % 12, i)] = "DONE";
  }

  auto id = run(pair);
  auto row = job(id);
  EXPECT_EQ(row.state, "COMPLETED");
  EXPECT_EQ(row.skippedFiles, 1485);
  EXPECT_EQ(row.doneFiles, 30);
  std::map<std::string, std::string> got;
  for (const auto& f : files(id)) {
    // emplace refuses a path it already holds, which is how a file recorded twice is caught; the
    // map alone would hide it.
    EXPECT_TRUE(got.emplace(f.srcPath, f.state).second) << "two rows for " << f.srcPath;
    if (f.state == "SKIPPED") {
      EXPECT_EQ(f.errorMessage,
                fmt::format("Unchanged \u2014 same size ({} B) at destination", f.size));
    }
  }
  // Comparing whole maps finds missing rows, unexpected rows and wrong states in one step.
  EXPECT_EQ(got, want);
  // File 0 was empty after the first job, so this content can only come from the second one.
  EXPECT_EQ(readFile(dst / "d00/s0/f0000.txt"), std::string(200, 'y'));
}

TEST_F(EngineTest, NothingToCopyCompletesAtOnce) {
  auto id = run(addPair());
  auto row = job(id);
  EXPECT_EQ(row.state, "COMPLETED");
  // Counts are not negative, so a sum of zero means each of them is zero.
  EXPECT_EQ(row.doneFiles + row.skippedFiles + row.failedFiles + row.totalFiles, 0);
  EXPECT_THAT(eventTypes(drainEvents()),
              ElementsAre("job_started", "job_completed", "stats_updated"));
  auto m = mails();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].Status, "success");
  EXPECT_EQ(m[0].TotalFiles + m[0].DoneFiles + m[0].SkippedFiles + m[0].Bytes, 0);
}

// The preflight's codes: both sides, one side, and the missing paths.
TEST_F(EngineTest, PreflightCodes) {
  struct Case {
    std::string name;
    // Runs after both connections are set back to the good ones, and changes just what the case
    // needs before the pair is made.
    std::function<void()> arrange;
    std::string code;
    std::string message;
  };
  // The registry knows no handler for this protocol, so opening the side fails before any
  // connection test.
  std::string badProto = addConnection("ftp");
  // The password is sealed with a fresh key that the engine does not have, so decrypting it fails.
  // The preflight reports that as a failed login, not as an unreachable host.
  std::string otherKey =
      addConnection("sftp", "/", *crypto::Encrypt("secret", *crypto::GenerateKey()));
  std::vector<Case> cases = {
      {"both unreachable", [&] { srcConn_ = dstConn_ = badProto; }, "BOTH_UNREACHABLE",
       "Source: Transfer Error (unknown protocol: ftp) \u2014 Destination: Transfer Error "
       "(unknown protocol: ftp)"},
      {"source unreachable", [&] { srcConn_ = badProto; }, "SRC_UNREACHABLE",
       "Transfer Error: unknown protocol: ftp"},
      {"destination unreachable", [&] { dstConn_ = badProto; }, "DST_UNREACHABLE",
       "Transfer Error: unknown protocol: ftp"},
      {"sealed with another key", [&] { srcConn_ = otherKey; }, "SRC_AUTH_FAILED",
       "Authentication Failed: decrypt password: decryption failed: cipher: message "
       "authentication failed"},
      {"source path missing",
       [&] {
         // The closing 1 limits the failure to one call. The fakes are shared by all the cases, so
         // a lasting failure would spill into the next case and turn its code into a source error.
         src_->failOn(Op::TestConnection, "", base::Error("stat /src: no such file or directory"),
                      1);
       },
       "SRC_PATH_NOT_FOUND", "Source path not found: stat /src: no such file or directory"},
      {"destination path missing",
       [&] {
         dst_->failOn(Op::TestConnection, "", base::Error("stat /dst: no such file or directory"),
                      1);
       },
       "DST_PATH_NOT_FOUND", "Destination path not found: stat /dst: no such file or directory"},
      {"destination login refused",
       [&] {
         dst_->failOn(Op::TestConnection, "", base::Error("ssh: handshake failed: bad key"), 1);
       },
       "DST_AUTH_FAILED", "Authentication Failed: ssh: handshake failed: bad key"},
      {"both fail their tests",
       [&] {
         // With both sides failing, the message names each side and puts the raw error in
         // parentheses after its label; with one side failing, the label and the error are joined
         // by a colon.
         src_->failOn(Op::TestConnection, "", base::Error("dial tcp: connection refused"), 1);
         dst_->failOn(Op::TestConnection, "", base::Error("dial tcp: no route to host"), 1);
       },
       "BOTH_UNREACHABLE",
       "Source: Connection Refused (dial tcp: connection refused) \u2014 Destination: Host "
       "Unreachable (dial tcp: no route to host)"},
      {"source permission error",
       [&] {
         // A permission error keeps its own label in the message but shares the unreachable code;
         // it counts neither as a failed login nor as a missing path.
         src_->failOn(Op::TestConnection, "", base::Error("open /src: permission denied"), 1);
       },
       "SRC_UNREACHABLE", "Permission Denied: open /src: permission denied"},
  };
  // The cases overwrite the fixture's connection ids, so the good ones are kept here and put back
  // before each case.
  std::string goodSrc = srcConn_, goodDst = dstConn_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srcConn_ = goodSrc;
    dstConn_ = goodDst;
    c.arrange();
    // Mails are not cleared between cases, so the new one is recognised by the count growing by
    // one.
    std::size_t mailsBefore = mails().size();
    auto id = run(addPair());
    auto row = job(id);
    EXPECT_EQ(row.state, "FAILED");
    EXPECT_EQ(row.errorCode, c.code);
    EXPECT_EQ(row.errorMessage, c.message);
    auto evs = drainEvents();
    // The job is announced before the preflight runs, so even a job that fails at once has a start
    // event to go with its ending.
    ASSERT_THAT(eventTypes(evs), ElementsAre("job_started", "job_failed", "stats_updated"));
    EXPECT_EQ(dataOf(evs[1], "code"), c.code);
    EXPECT_EQ(dataOf(evs[1], "error"), row.errorMessage);
    auto m = mails();
    ASSERT_EQ(m.size(), mailsBefore + 1);
    EXPECT_EQ(m.back().Status, "failure");
    EXPECT_EQ(m.back().Error, row.errorMessage);
    EXPECT_EQ(m.back().TotalFiles + m.back().DoneFiles + m.back().FailedFiles, 0);
  }
  // None of the cases may get as far as listing the source: a failed preflight ends the job before
  // the scan.
  EXPECT_EQ(src_->count(Op::ListFiles), 0);
}

TEST_F(EngineTest, ScanFailure) {
  src_->setListing(base::fail("connection reset by peer"));
  auto id = run(addPair());
  auto row = job(id);
  EXPECT_EQ(row.errorCode, "SCAN_ERROR");
  // The scan's prefix comes first, then the label the error text is sorted under, then the text
  // itself.
  EXPECT_EQ(row.errorMessage, "Scan failed \u2014 Connection Lost: connection reset by peer");
  EXPECT_EQ(mails().at(0).Status, "failure");
}

// A file's or a scan's error text of any length is stored, broadcast, logged and mailed at most
// 4 KiB long, its start and its end kept.
TEST_F(EngineTest, LongErrorTextsAreCutShort) {
  // This makes 28000 characters of path, far over the limit, so the cut has to happen.
  std::string deep;
  for (int i = 0; i < 14000; ++i)
    deep += "a/";
  src_->putFile("f.txt", "x");
  src_->failOn(Op::ReadFile, "f.txt", base::Error("open " + deep + "f.txt: permission denied"));
  auto rows = files(run(addPair()));
  ASSERT_EQ(rows.size(), 1u);
  // The text fills the limit exactly. Its start names the failed step and its end the file and the
  // cause, so what is dropped comes out of the middle.
  EXPECT_EQ(rows[0].errorMessage.size(), base::kMaxErrorText);
  EXPECT_TRUE(rows[0].errorMessage.starts_with("read: open a/a/"));
  EXPECT_TRUE(rows[0].errorMessage.ends_with("a/a/f.txt: permission denied"));
  (void)drainEvents();

  // The scan now fails, so the file's read error from the first job plays no part in the second.
  src_->setListing(base::fail("folder tree deeper than 256 levels: " + deep + "end"));
  auto row = job(run(addPair()));
  EXPECT_EQ(row.errorCode, "SCAN_ERROR");
  EXPECT_EQ(row.errorMessage.size(), base::kMaxErrorText);
  EXPECT_TRUE(row.errorMessage.starts_with("Scan failed \u2014 "));
  EXPECT_TRUE(row.errorMessage.ends_with("a/a/end"));
  auto evs = drainEvents();
  ASSERT_THAT(eventTypes(evs), ElementsAre("job_started", "job_failed", "stats_updated"));
  // Event and mail carry the same shortened text as the row, so a reader sees one message
  // everywhere.
  EXPECT_EQ(dataOf(evs[1], "error"), row.errorMessage);
  EXPECT_EQ(mails().back().Error, row.errorMessage);
  // The log line as a whole stays within 4 KiB, so its copy is cut again, still whole at both ends.
  auto logged = logsStartingWith("Scan failed \u2014 ");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].first.value("message", "").ends_with("a/a/end"));
  EXPECT_LE(logged[0].second, base::kMaxErrorText + 1);
}

// Failed files: the code, the message, the event and the e-mail status.
TEST_F(EngineTest, PartialAndTotalFailure) {
  struct Case {
    // Out of ten files that need copying; the unchanged ones come on top. With 3 failing and 2
    // unchanged the total stays 10 with 7 succeeded, and the 2 are named apart. The mail is a
    // warning as long as some file got through, and a failure when none did.
    int failing;
    int unchanged;
    std::string code, message, status;
  };
  std::vector<Case> cases = {
      {3, 2, "PARTIAL_FAILURE", "3 of 10 file(s) failed to transfer (7 succeeded, 2 skipped)",
       "warning"},
      {10, 0, "ALL_FILES_FAILED", "All 10 file(s) failed to transfer", "failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Fresh fakes for each case, or the files and read errors of the case before would still be
    // there.
    src_ = protocol::testing::NewFakeHandler("sftp");
    dst_ = protocol::testing::NewFakeHandler("smb");
    useHandlers(src_, dst_);
    for (int i = 0; i < 10; ++i) {
      std::string name = "f" + std::to_string(i);
      src_->putFile(name, "content " + name);
      if (i < c.failing)
        src_->failOn(Op::ReadFile, name, base::Error("open " + name + ": permission denied"));
    }
    // The two sides hold different content of the same length, one byte, and still count as
    // unchanged: the comparison goes by size and does not read the files.
    for (int i = 0; i < c.unchanged; ++i)
      src_->putFile("same" + std::to_string(i), "x"),
          dst_->putFile("same" + std::to_string(i), "y");
    drainEvents();
    auto id = run(addPair());
    auto row = job(id);
    EXPECT_EQ(row.state, "FAILED");
    EXPECT_EQ(row.errorCode, c.code);
    EXPECT_EQ(row.errorMessage, c.message);
    EXPECT_EQ(row.failedFiles, c.failing);
    EXPECT_EQ(row.doneFiles, 10 - c.failing);
    EXPECT_EQ(row.skippedFiles, c.unchanged);
    auto rows = files(id);
    EXPECT_EQ(rows.at(0).state, "FAILED");
    EXPECT_EQ(rows.at(0).errorMessage, "read: open f0: permission denied");
    // The read failed before any byte was copied, so a resume would begin at the start of the
    // file.
    EXPECT_EQ(rows.at(0).resumeOffset, 0);
    auto evs = drainEvents();
    // The number of progress events is left open here, so the ending is looked up from the back:
    // job_failed is next to last, before the closing stats_updated. The size check keeps that
    // index valid.
    ASSERT_GE(evs.size(), 3u);
    EXPECT_EQ(evs[evs.size() - 2].Type, "job_failed");
    EXPECT_EQ(dataOf(evs[evs.size() - 2], "code"), c.code);
    EXPECT_EQ(dataOf(evs[evs.size() - 2], "error"), c.message);
    auto m = mails();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.back().Status, c.status);
    EXPECT_EQ(m.back().TotalFiles, 10);
    EXPECT_EQ(m.back().FailedFiles, c.failing);
    EXPECT_EQ(m.back().SkippedFiles, c.unchanged);
    EXPECT_EQ(m.back().Error, c.message);
  }
}

TEST_F(EngineTest, MirrorDeletesExtrasButKeepsFilteredFiles) {
  src_->putFile("keep.txt", "k");
  src_->putFile("notes.tmp", "filtered out");
  // It matches the exclude pattern, so the clean-up must leave it alone even though the job does
  // not copy its source.
  dst_->putFile("notes.tmp", "old copy");
  dst_->putFile("stale.txt", "gone at the source");
  auto id = run(addPair("sync_mirror", "", "*.tmp"));
  EXPECT_EQ(job(id).state, "COMPLETED");
  EXPECT_THAT(dst_->paths(), ElementsAre("keep.txt", "notes.tmp"));
  // Only stale.txt goes: it is neither at the source nor covered by the filter.
  EXPECT_EQ(logs("mirror cleanup complete").at(0)["deleted"], 1);
}

TEST_F(EngineTest, MirrorWithFailedFileDeletesNothing) {
  src_->putFile("ok.txt", "fine");
  src_->putFile("bad.txt", "unreadable");
  src_->failOn(Op::ReadFile, "bad.txt", base::Error("permission denied"));
  dst_->putFile("stale.txt", "extra");
  auto id = run(addPair("sync_mirror"));
  EXPECT_EQ(job(id).errorCode, "PARTIAL_FAILURE");
  // One failed file calls off the whole clean-up, so even stale.txt, which is plainly missing at
  // the source, stays.
  EXPECT_EQ(dst_->count(Op::DeleteFile), 0);
  EXPECT_TRUE(dst_->file("stale.txt"));
}

TEST_F(EngineTest, MirrorSkipsCleanupOnIncompleteSourceListing) {
  // The listing answers the same incomplete picture to the scan and to the clean-up.
  src_->setListing(protocol::Listing{{{"a.txt", 1, {}, false}}, false});
  // The listing set above is answered in place of the real contents, but the worker still needs a
  // file to read.
  src_->putFile("a.txt", "a");
  // Absence from an incomplete listing proves nothing, so deleting this file could destroy the
  // copy of one that still exists.
  dst_->putFile("other.txt", "maybe still at the source");
  auto id = run(addPair("sync_mirror"));
  // Leaving out the clean-up does not fail the job; the log line is what tells of it.
  EXPECT_EQ(job(id).state, "COMPLETED");
  EXPECT_EQ(dst_->count(Op::DeleteFile), 0);
  EXPECT_EQ(logs("mirror clean-up skipped: source listing incomplete").size(), 1u);
}

// A listed path that could leave the destination's base becomes a skipped row, never a write.
TEST_F(EngineTest, UnsafeListingPathIsSkipped) {
  src_->putFile("ok.txt", "fine");
  // The escaping path has no file behind it: the row is refused on its name, before anything is
  // read. ok.txt is listed with 4 bytes to match its content.
  src_->setListing(protocol::Listing{{{"../escape.txt", 4, {}, false}, {"ok.txt", 4, {}, false}}});
  auto id = run(addPair());
  EXPECT_EQ(job(id).state, "COMPLETED");
  auto rows = files(id);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].srcPath, "../escape.txt");
  EXPECT_EQ(rows[0].state, "SKIPPED");
  EXPECT_EQ(rows[0].errorMessage, "unsafe path");
  EXPECT_EQ(rows[1].state, "DONE");
  EXPECT_THAT(dst_->paths(), ElementsAre("ok.txt"));
}

// A moved file is done only once its source is deleted: a delete that fails fails the file,
// and the resume, which finds the copy whole, only deletes.
TEST_F(EngineTest, AMoveIsDoneOnlyOnceItsSourceIsDeleted) {
  src_->putFile("a.txt", "a");
  src_->putFile("b.txt", "b");
  // Fails once only, so that the delete made by the resume can succeed.
  src_->failOn(Op::DeleteFile, "b.txt", base::Error("remove b.txt: permission denied"), 1);
  auto id = run(addPair("move"));
  auto row = job(id);
  EXPECT_EQ(row.errorCode, "PARTIAL_FAILURE");
  EXPECT_EQ(row.doneFiles, 1);
  EXPECT_EQ(row.failedFiles, 1);
  auto rows = files(id);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].state, "FAILED");
  EXPECT_EQ(rows[1].errorMessage, "delete source: remove b.txt: permission denied");
  EXPECT_THAT(src_->paths(), ElementsAre("b.txt"));
  // Both copies arrived whole; b.txt counts as failed just because its source is still there.
  EXPECT_THAT(dst_->paths(), ElementsAre("a.txt", "b.txt"));

  // Whole-file and offset writes are added up, so an unchanged sum after the resume shows that
  // nothing was written again by either way.
  const int writes = dst_->count(Op::WriteFile) + dst_->count(Op::WriteFileAt);
  auto resumed = engine_->ResumeJob(ctx, id);
  ASSERT_TRUE(resumed) << resumed.error().message();
  row = job(*resumed);
  EXPECT_EQ(row.state, "COMPLETED") << row.errorMessage;
  // The new job holds only the file left unfinished, not the two of the old job.
  EXPECT_EQ(row.totalFiles, 1);
  EXPECT_EQ(row.doneFiles, 1);
  // The file counts as done with no bytes, as its copy was already complete.
  EXPECT_EQ(row.doneBytes, 0);
  EXPECT_EQ(dst_->count(Op::WriteFile) + dst_->count(Op::WriteFileAt), writes);
  EXPECT_THAT(src_->paths(), IsEmpty());
  EXPECT_EQ(dst_->file("b.txt"), "b");
}

// A cancel wins wherever the job is: no ending event, no e-mail, the row CANCELLED.
TEST_F(EngineTest, CancellationInEveryPhase) {
  struct Case {
    std::string name;
    Op op;  // held at the source until the cancel
  };
  std::vector<Case> cases = {
      {"preflight", Op::TestConnection},
      {"scan", Op::ListFiles},
      {"copy", Op::ReadFile},
  };
  // An id that is not registered is answered with false and nothing else happens.
  EXPECT_FALSE(engine_->CancelJob("not-running"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = protocol::testing::NewFakeHandler("sftp");
    for (int i = 0; i < 5; ++i)
      fake->putFile("f" + std::to_string(i), "data");
    // The gate holds the chosen call at the source, which pins the job in one phase; without it
    // these small jobs could end before the cancel arrives.
    auto gated = std::make_shared<GatedHandler>(fake, c.op);
    useHandlers(gated, dst_);
    drainEvents();
    // run would return only after the job has ended, and the job cannot end while the gate holds
    // it, so it has to run beside the test.
    runAsync(addPair());
    // Bounds the wait, so a job that never reaches the held call fails the test instead of hanging
    // it.
    auto [wait, stop] = base::withTimeout(ctx, std::chrono::seconds(10));
    ASSERT_TRUE(gated->entered.wait(wait));
    // Both workers hold a file before the cancel.
    if (c.op == Op::ReadFile) {
      // A cancel that came while one worker was still without a file would leave four pending rows
      // instead of three.
      ASSERT_TRUE(gated->waitArrivals(2));
    }
    auto started = drainEvents();
    ASSERT_FALSE(started.empty());
    // The id is needed before the job has ended, and the start event is the place to get it.
    std::string id = dataOf(started[0], "job_id");
    EXPECT_TRUE(engine_->IsRunning(id));
    EXPECT_TRUE(engine_->CancelJob(id));
    // The row is already CANCELLED when CancelJob returns, without waiting for the workers to let
    // go.
    EXPECT_EQ(job(id).state, "CANCELLED");
    EXPECT_EQ(join(), id);
    EXPECT_FALSE(engine_->IsRunning(id));
    // Checked again after the job has wound down, as a late ending must not overwrite the state.
    EXPECT_EQ(job(id).state, "CANCELLED");
    for (const auto& type : eventTypes(drainEvents()))
      EXPECT_TRUE(type != "job_completed" && type != "job_failed") << type;
    EXPECT_THAT(mails(), IsEmpty());
    if (c.op == Op::ReadFile) {
      // The two files in the workers' hands began; the rest were never taken.
      int pending = 0, transferring = 0;
      // Each comparison adds 1 or 0. Of five files two are held by the workers, which leaves 3
      // pending and 2 transferring.
      for (const auto& f : files(id)) {
        pending += f.state == "PENDING";
        transferring += f.state == "TRANSFERRING";
      }
      EXPECT_EQ(pending, 3);
      EXPECT_EQ(transferring, 2);
    }
  }
}

TEST_F(EngineTest, CancelAfterEndKeepsOutcome) {
  src_->putFile("a", "a");
  auto id = run(addPair());
  // The job left the running set when it ended, so the cancel finds nothing and does not touch the
  // stored outcome.
  EXPECT_FALSE(engine_->CancelJob(id));
  EXPECT_EQ(job(id).state, "COMPLETED");
}

TEST_F(EngineTest, CheckConnection) {
  EXPECT_TRUE(engine_->CheckConnection(ctx, srcConn_));
  auto calls = src_->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().path, "/");  // the connection's base path

  auto missing = engine_->CheckConnection(ctx, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("connection not found: "));

  auto unknown = engine_->CheckConnection(ctx, addConnection("ftp"));
  ASSERT_FALSE(unknown);
  // The protocol appears twice: the check adds its own prefix to the registry's error.
  EXPECT_EQ(unknown.error().message(), "unknown protocol ftp: unknown protocol: ftp");

  // A secret that does not open is never sent sealed.
  auto sealed = addConnection("sftp", "/", *crypto::Encrypt("pw", *crypto::GenerateKey()));
  // Taken before the call, so the equal count afterwards proves the handler was never asked to
  // connect.
  int tests = src_->count(Op::TestConnection);
  auto bad = engine_->CheckConnection(ctx, sealed);
  ASSERT_FALSE(bad);
  // This check words the failure differently from the preflight, which says "decrypt password".
  EXPECT_TRUE(bad.error().message().starts_with("decrypting password: "));
  EXPECT_EQ(src_->count(Op::TestConnection), tests);
}

TEST(JobDuration, Texts) {
  using namespace std::chrono;
  EXPECT_EQ(jobDuration(milliseconds(400)), "0s");
  // 44.6 seconds round up to 45, where cutting off the fraction would give 44; the 0.4 above
  // rounds down to zero.
  EXPECT_EQ(jobDuration(milliseconds(44600)), "45s");
  EXPECT_EQ(jobDuration(seconds(90)), "1m30s");
  // Once there are hours the minutes are written even when they are zero.
  EXPECT_EQ(jobDuration(hours(2) + seconds(5)), "2h0m5s");
}

TEST(NewRowIDs, AscendingVersion4) {
  auto ids = newRowIDs(200);
  ASSERT_EQ(ids.size(), 200u);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  // is_sorted lets equal neighbours pass, so the set is what proves that no id occurs twice.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 200u);
  // The third group starts with the version digit 4 and the fourth with 8, 9, a or b, as version 4
  // UUIDs require; the ascending order must not cost these fixed digits.
  for (const auto& id : ids)
    EXPECT_THAT(id, ::testing::MatchesRegex(
                        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_TRUE(newRowIDs(0).empty());
}

TEST(DestFolder, Texts) {
  EXPECT_EQ(destFolder("a.txt"), ".");
  EXPECT_EQ(destFolder("a/b/c.txt"), "a/b");
  // Doubled slashes collapse, so one folder does not appear under two spellings.
  EXPECT_EQ(destFolder("a//b/c.txt"), "a/b");
  // A leading slash does not lead to the root: the file lies in the base folder, just as "a.txt"
  // does.
  EXPECT_EQ(destFolder("/c.txt"), ".");
}

}  // namespace
}  // namespace varnel::transfer::testing
