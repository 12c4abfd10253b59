#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "internal/base/random.hpp"
#include "internal/database/db_testing.hpp"
#include "internal/protocol/local.hpp"
#include "internal/transfer/engine/engine_testing.hpp"
#include "internal/transfer/engine/file_rows.hpp"
#include "internal/transfer/engine/test_seam.hpp"

namespace varnel::transfer::testing {
namespace {

using protocol::testing::Capabilities;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// When the rows' source files were listed as modified, in nanoseconds since 1970.
constexpr std::int64_t kListed = 1'700'000'000'000'000'000;

const std::string kContent = [] {
  std::string s;
  for (int i = 0; i < 10; ++i)
    s += "0123456789";
  return s;
}();

class ResumeTest : public EngineTest {
 protected:
  struct OldRow {
    std::string path;
    std::string state;  // PENDING, TRANSFERRING or FAILED
    std::int64_t resumeOffset = 0;
    std::int64_t size = 100;
    std::int64_t modTime = 0;  // the source's as listed, nanoseconds since 1970
  };

  // An ended job of a fresh pair with the given file rows, as an earlier run left them.
  std::string oldJob(const std::string& jobState, const std::vector<OldRow>& rows,
                     const std::string& mode = "copy") {
    pair_ = addPair(mode);
    std::string id = base::newUUID();
    database::queries::Queries q(db_);
    EXPECT_TRUE(q.CreateJob(ctx, {.ID = id, .PairID = pair_}));
    sql("UPDATE jobs SET state = ? WHERE id = ?", {jobState, id});
    for (const auto& r : rows) {
      std::string fileID = base::newUUID();
      EXPECT_TRUE(q.CreateJobFile(
          ctx,
          {.ID = fileID, .JobID = id, .SrcPath = r.path, .DstPath = r.path, .SizeBytes = r.size}));
      sql("UPDATE job_files SET state = ?, resume_offset = ?, src_mod_time = ? WHERE id = ?",
          {r.state, r.resumeOffset, r.modTime, fileID});
    }
    return id;
  }

  std::string resume(const std::string& id) {
    auto r = engine_->ResumeJob(ctx, id);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : "";
  }

  // The offset of the destination write of path, -1 for a whole write, none when not written.
  std::optional<std::int64_t> writeOffset(const std::string& path) {
    for (const auto& call : dst_->calls()) {
      if (call.path != path) continue;
      if (call.op == Op::WriteFile) return -1;
      if (call.op == Op::WriteFileAt) return call.offset;
    }
    return std::nullopt;
  }

  std::string pair_;
};

// Where each unfinished file starts again: only a write that had begun (a positive stored
// offset) continues from what the destination holds, and only while the source is as listed;
// anything else starts at 0. The job copies, and counts, only the bytes from there.
TEST_F(ResumeTest, StartOffsets) {
  struct Case {
    std::string name;
    OldRow row;
    std::optional<std::string> dest;  // what the destination holds before the resume
    Capabilities srcCaps, dstCaps;
    std::int64_t expectOffset;  // -1: whole write from 0
    std::string warning;
    bool sizeFails = false;                // the destination's size query fails
    std::int64_t sourceModTime = kListed;  // the source's time at the resume
  };
  const Capabilities all{};
  std::vector<Case> cases = {
      {"left transferring before its write began",
       {"f", "TRANSFERRING"},
       kContent.substr(0, 40),
       all,
       all,
       -1,
       ""},
      {"left transferring after its write began",
       {"f", "TRANSFERRING", 1},
       kContent.substr(0, 40),
       all,
       all,
       40,
       ""},
      {"write failed with offset", {"f", "FAILED", 40}, kContent.substr(0, 40), all, all, 40, ""},
      {"offset stored, destination grew",
       {"f", "FAILED", 40},
       kContent.substr(0, 70),
       all,
       all,
       70,
       ""},
      {"offset stored, destination empty", {"f", "FAILED", 40}, std::nullopt, all, all, -1, ""},
      {"never taken", {"f", "PENDING"}, std::string(40, 'X'), all, all, -1, ""},
      {"failed before the write", {"f", "FAILED"}, std::string(40, 'X'), all, all, -1, ""},
      {"destination larger", {"f", "TRANSFERRING", 1}, kContent + "tail", all, all, -1, ""},
      {"destination without offset writes",
       {"f", "TRANSFERRING", 1},
       kContent.substr(0, 40),
       all,
       {.readAt = true, .writeAt = false, .fileSize = true},
       -1,
       "resume: dst has no WriteFileAt, full rewrite"},
      {"source without offset reads",
       {"f", "TRANSFERRING", 1},
       kContent.substr(0, 40),
       {.readAt = false, .writeAt = true, .fileSize = true},
       all,
       -1,
       "resume: src has no ReadFileAt, restarting from zero"},
      {"destination cannot tell its size",
       {"f", "FAILED", 40},
       kContent.substr(0, 40),
       all,
       {.readAt = true, .writeAt = true, .fileSize = false},
       40,
       ""},
      {"destination size unknown after an interruption",
       {"f", "FAILED", 1},
       std::nullopt,
       all,
       all,
       -1,
       "",
       true},
      {"source rewritten since, same size",
       {"f", "FAILED", 40},
       std::string(40, 'X'),
       all,
       all,
       -1,
       "",
       false,
       kListed + 1'000'000'000},
      // Copied as it is now, so the look after the copy finds it unchanged.
      {"failed before the write, source rewritten since",
       {"f", "FAILED"},
       std::nullopt,
       all,
       all,
       -1,
       "",
       false,
       kListed + 1'000'000'000},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    src_ = protocol::testing::NewFakeHandler("sftp", c.srcCaps);
    dst_ = protocol::testing::NewFakeHandler("smb", c.dstCaps);
    useHandlers(src_, dst_);
    src_->putFile("f", kContent, fromRowTime(c.sourceModTime));
    if (c.dest) dst_->putFile("f", *c.dest);
    if (c.sizeFails) dst_->failOn(Op::FileSize, "f", base::Error("stat f: permission denied"), 1);
    std::size_t warningsBefore = c.warning.empty() ? 0 : logs(c.warning).size();

    c.row.modTime = kListed;
    auto id = resume(oldJob("FAILED", {c.row}));
    auto row = job(id);
    EXPECT_EQ(row.state, "COMPLETED");
    // The bytes still to copy, and those copied: from where the copy really starts.
    const std::int64_t copied = 100 - std::max<std::int64_t>(0, c.expectOffset);
    EXPECT_EQ(row.totalBytes, copied);
    EXPECT_EQ(row.doneBytes, copied);
    EXPECT_EQ(writeOffset("f"), c.expectOffset);
    EXPECT_EQ(dst_->file("f"), kContent);
    if (!c.warning.empty()) {
      EXPECT_EQ(logs(c.warning).size(), warningsBefore + 1);
    }
  }
}

// A move whose files were copied and deleted before their rows were written: a file whose
// source is gone and whose destination holds its whole size is complete; every other file is
// copied as usual.
TEST_F(ResumeTest, InterruptedMoveCountsMovedFilesComplete) {
  src_->putFile("present", kContent, fromRowTime(kListed));
  dst_->putFile("present", kContent);
  dst_->putFile("moved", kContent);
  dst_->putFile("moved-begun", kContent);
  dst_->putFile("half", kContent.substr(0, 50));
  auto old = oldJob("FAILED",
                    {{"moved", "PENDING", 0, 100, kListed},
                     {"moved-begun", "FAILED", 1, 100, kListed},
                     {"present", "TRANSFERRING", 0, 100, kListed}},
                    "move");
  auto id = resume(old);
  auto row = job(id);
  EXPECT_EQ(row.state, "COMPLETED") << row.errorMessage;
  EXPECT_EQ(row.totalFiles, 1);
  EXPECT_EQ(row.doneFiles, 1);
  EXPECT_EQ(dst_->file("present"), kContent);
  EXPECT_FALSE(src_->file("present"));
  EXPECT_FALSE(writeOffset("moved"));
  EXPECT_FALSE(writeOffset("moved-begun"));

  // A destination short of the size is no finished move: the missing source fails the file.
  auto partial = resume(oldJob("FAILED", {{"half", "FAILED", 50, 100, kListed}}, "move"));
  EXPECT_EQ(job(partial).errorCode, "ALL_FILES_FAILED");
  // The same state in a copy mode is no move that finished.
  auto copyMode = resume(oldJob("FAILED", {{"moved", "PENDING", 0, 100, kListed}}, "copy"));
  EXPECT_EQ(job(copyMode).errorCode, "ALL_FILES_FAILED");
}

TEST_F(ResumeTest, CompleteFilesAreLeftOut) {
  src_->putFile("done", kContent);
  dst_->putFile("done", kContent);
  auto old = oldJob("CANCELLED", {{"done", "TRANSFERRING", 1}});
  drainEvents();
  auto id = resume(old);
  auto row = job(id);
  EXPECT_EQ(row.state, "COMPLETED");
  EXPECT_EQ(row.skippedFiles, 1);
  EXPECT_EQ(row.resumedFrom, old);
  EXPECT_THAT(files(id), IsEmpty());
  EXPECT_FALSE(writeOffset("done"));
  EXPECT_THAT(eventTypes(drainEvents()),
              ElementsAre("job_started", "job_completed", "stats_updated"));
  EXPECT_THAT(mails(), IsEmpty());
}

// A real run that breaks mid-write, then its resumption from the bytes written.
TEST_F(ResumeTest, ResumesFromBytesWritten) {
  src_->putFile("big", kContent);
  src_->putFile("ok", "fine");
  src_->failReadAfter("big", 40, base::Error("connection reset by peer"));
  auto first = run(addPair());
  auto row = job(first);
  EXPECT_EQ(row.errorCode, "PARTIAL_FAILURE");
  auto rows = files(first);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].state, "FAILED");
  EXPECT_EQ(rows[0].resumeOffset, 40);

  src_->failReadAfter("big", 1 << 20, base::Error("unused"));
  drainEvents();
  auto id = resume(first);
  row = job(id);
  EXPECT_EQ(row.state, "COMPLETED");
  EXPECT_EQ(row.resumedFrom, first);
  EXPECT_EQ(row.totalFiles, 1);
  EXPECT_EQ(row.totalBytes, 60);
  EXPECT_EQ(row.doneBytes, 60);  // the bytes this job copied, never more than its total
  EXPECT_EQ(dst_->file("big"), kContent);
  auto evs = drainEvents();
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs[0].Type, "job_started");
  EXPECT_EQ(std::get<std::string>(evs[0].Data.at("job_id")), id);
  EXPECT_EQ(files(first)[0].state, "FAILED");  // the old job's rows stay
  auto m = mails();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1].Status, "success");
  EXPECT_EQ(m[1].TotalFiles, 1);
  EXPECT_EQ(m[1].SkippedFiles, 0);
}

TEST_F(ResumeTest, FailedResumeEventHasNoCode) {
  src_->putFile("f", kContent);
  src_->failOn(Op::ReadFile, "f", base::Error("permission denied"));
  auto old = oldJob("FAILED", {{"f", "PENDING"}});
  drainEvents();
  auto id = resume(old);
  EXPECT_EQ(job(id).errorCode, "ALL_FILES_FAILED");
  auto evs = drainEvents();
  ASSERT_GE(evs.size(), 2u);
  const auto& failed = evs[evs.size() - 2];
  EXPECT_EQ(failed.Type, "job_failed");
  EXPECT_FALSE(failed.Data.contains("code"));
  EXPECT_EQ(mails().at(0).Status, "failure");
}

TEST_F(ResumeTest, EndingBeforeWorkersSendsNoMail) {
  auto old = oldJob("FAILED", {{"f", "PENDING"}});
  dst_->failOn(Op::TestConnection, "", base::Error("stat /dst: no such file or directory"));
  drainEvents();
  auto id = resume(old);
  EXPECT_EQ(job(id).errorCode, "DST_PATH_NOT_FOUND");
  auto evs = drainEvents();
  ASSERT_THAT(eventTypes(evs), ElementsAre("job_started", "job_failed", "stats_updated"));
  EXPECT_FALSE(evs[1].Data.contains("code"));
  EXPECT_THAT(mails(), IsEmpty());
}

TEST_F(ResumeTest, Preconditions) {
  auto missing = engine_->ResumeJob(ctx, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("load job nope: "))
      << missing.error().message();

  auto completed = oldJob("COMPLETED", {{"f", "PENDING"}});
  auto r = engine_->ResumeJob(ctx, completed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "job " + completed + " is COMPLETED \u2014 can only resume FAILED or CANCELLED jobs");

  auto finished = oldJob("FAILED", {{"a", "DONE"}, {"b", "SKIPPED"}});
  r = engine_->ResumeJob(ctx, finished);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no incomplete files found in job " + finished);
  EXPECT_EQ(database::testing::count(*db_, "SELECT COUNT(*) FROM jobs"), 2);
}

// A job still winding down after its cancel, or one whose resumption runs, is not resumed.
TEST_F(ResumeTest, NotWhileRunning) {
  src_->putFile("f", kContent);
  auto gated = std::make_shared<GatedHandler>(src_, Op::ReadFile);
  gated->ignoreCancel = true;
  useHandlers(gated, dst_);
  runAsync(addPair());
  ASSERT_TRUE(gated->waitArrivals(1));
  std::string id = std::get<std::string>(drainEvents().at(0).Data.at("job_id"));
  ASSERT_TRUE(engine_->CancelJob(id));
  EXPECT_EQ(job(id).state, "CANCELLED");
  auto r = engine_->ResumeJob(ctx, id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "job " + id + " is still running");
  gated->release.release();
  join();

  // Now its resumption holds the file; a second resumption of the same job waits its turn.
  auto fresh = std::make_shared<GatedHandler>(src_, Op::ReadFile);
  useHandlers(fresh, dst_);
  base::Result<std::string> firstResume = std::string();
  std::jthread resumer([&] { firstResume = engine_->ResumeJob(ctx, id); });
  ASSERT_TRUE(fresh->waitArrivals(1));
  r = engine_->ResumeJob(ctx, id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "job " + id + " is still running");
  fresh->release.release();
  resumer.join();
  ASSERT_TRUE(firstResume) << firstResume.error().message();
  EXPECT_EQ(job(*firstResume).state, "COMPLETED");
}

std::int64_t modTimeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Real folders: a copy left part-way continues at the destination's size while the source is
// the file that was listed; a source rewritten since is copied again from 0, whole.
TEST_F(ResumeTest, LocalFolderContinuesOnlyAnUnchangedSource) {
  auto local = protocol::NewLocal();
  useHandlers(local, local);
  auto conn = addConnection("local");
  auto src = std::filesystem::path(dir_) / "src", dst = std::filesystem::path(dir_) / "dst";
  std::string content;
  for (int i = 0; i < 1 << 20; ++i)
    content.push_back(static_cast<char>('a' + i % 26));
  struct Case {
    const char* name;
    std::string newSource;  // written over the source after it was listed; empty: none
    std::int64_t offset;
  };
  const Case cases[] = {
      {"unchanged", "", 300000},
      {"rewritten, same size", std::string(content.size(), 'N'), 0},
      {"rewritten, larger", content + "and more", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(src);
    std::filesystem::remove_all(dst);
    std::filesystem::create_directories(src / "sub");
    std::filesystem::create_directories(dst / "sub");
    std::ofstream(src / "sub/big.bin", std::ios::binary) << content;
    std::ofstream(dst / "sub/big.bin", std::ios::binary) << content.substr(0, 300000);
    const std::int64_t listed = modTimeOf(src / "sub/big.bin");
    if (!c.newSource.empty()) {
      std::ofstream(src / "sub/big.bin", std::ios::binary) << c.newSource;
      // A second later than listed, whatever the clock's granularity.
      const timespec times[2] = {{0, UTIME_OMIT}, {listed / 1'000'000'000 + 1, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (src / "sub/big.bin").c_str(), times, 0), 0);
    }
    const std::string want = c.newSource.empty() ? content : c.newSource;

    pair_ = addPair(conn, src.string(), conn, dst.string(), "copy");
    std::string old = base::newUUID();
    database::queries::Queries q(db_);
    ASSERT_TRUE(q.CreateJob(ctx, {.ID = old, .PairID = pair_}));
    sql("UPDATE jobs SET state = 'CANCELLED' WHERE id = ?", {old});
    ASSERT_TRUE(q.CreateJobFile(ctx, {.ID = base::newUUID(),
                                      .JobID = old,
                                      .SrcPath = "sub/big.bin",
                                      .DstPath = "sub/big.bin",
                                      .SizeBytes = 1 << 20,
                                      .SrcModTime = listed}));
    // Left mid-copy by a cancel, after its write had begun.
    sql("UPDATE job_files SET state = 'TRANSFERRING', resume_offset = 1 WHERE job_id = ?", {old});

    std::size_t before = logs("transferring").size();
    auto id = resume(old);
    auto row = job(id);
    EXPECT_EQ(row.state, "COMPLETED");
    EXPECT_EQ(row.totalBytes, static_cast<std::int64_t>(want.size()) - c.offset);
    EXPECT_EQ(row.doneBytes, row.totalBytes);
    auto copied = logs("transferring");
    ASSERT_EQ(copied.size(), before + 1);
    EXPECT_EQ(copied.back()["offset"], c.offset);
    std::ifstream in(dst / "sub/big.bin", std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(got == want) << "destination differs, " << got.size() << " bytes";
  }
}

// The local handler whose first read of a file stops once it has given `pauseAfter` bytes and
// waits there until its job is cancelled: a copy left part-way, as a cancel leaves it.
class PausingLocal : public protocol::Local {
 public:
  explicit PausingLocal(std::size_t pauseAfter) : pauseAfter_(pauseAfter) {}
  Latch paused;

  base::Result<protocol::ReaderPtr> ReadFile(const base::Context& ctx, const protocol::Endpoint& ep,
                                             const std::string& path) override {
    auto reader = Local::ReadFile(ctx, ep, path);
    if (!reader || pausedOnce_.exchange(true)) return reader;
    return std::make_unique<Pausing>(std::move(*reader), pauseAfter_, paused, ctx);
  }

 private:
  // Read through read() only (no descriptor), so the write sees each part as it comes.
  class Pausing : public base::ReadCloser {
   public:
    Pausing(protocol::ReaderPtr inner, std::size_t left, Latch& paused, base::Context ctx)
        : inner_(std::move(inner)), left_(left), paused_(paused), ctx_(std::move(ctx)) {}
    base::Result<std::size_t> read(std::span<std::byte> buf) override {
      if (left_ == 0) {
        paused_.release();
        Latch never;
        never.wait(ctx_);
        return std::unexpected(ctx_.err().error());
      }
      VN_ASSIGN(n, inner_->read(buf.first(std::min(buf.size(), left_))));
      left_ -= n;
      return n;
    }
    base::Status close() override { return inner_->close(); }
    std::optional<base::FileID> localFile() const override { return inner_->localFile(); }
    std::optional<base::SysTime> localChangeTime() const override {
      return inner_->localChangeTime();
    }

   private:
    protocol::ReaderPtr inner_;
    std::size_t left_;
    Latch& paused_;
    base::Context ctx_;
  };

  std::size_t pauseAfter_;
  std::atomic<bool> pausedOnce_{false};
};

std::int64_t changeTimeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
}

// The file system stamps change times from a coarse clock: a change made within the same tick
// as the last one would bear its time. Waits (touching a file beside p) until the clock shows
// a later time than p's change time.
void awaitLaterChangeTime(const std::filesystem::path& p) {
  const auto probe = p.parent_path() / ".probe";
  const std::int64_t since = changeTimeOf(p);
  ASSERT_TRUE(eventually([&] {
    std::ofstream(probe) << "x";
    return changeTimeOf(probe) > since;
  }));
  std::filesystem::remove(probe);
}

// Writes content over p (in place, or as a new file renamed over it) and puts p's
// modification time back to mtime (nanoseconds since 1970).
void rewriteKeepingTime(const std::filesystem::path& p, const std::string& content,
                        std::int64_t mtime, bool inPlace) {
  awaitLaterChangeTime(p);
  const auto target = inPlace ? p : p.parent_path() / ".next";
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
  const timespec times[2] = {{0, UTIME_OMIT},
                             {mtime / 1'000'000'000, static_cast<long>(mtime % 1'000'000'000)}};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
  if (!inPlace) std::filesystem::rename(target, p);
}

// A copy stopped part-way, then Resume: the resumed file continues only while its local source
// is still the very file its copy began reading, unchanged since. A source rewritten in place or
// replaced, with its size and modification time as before, is copied again from 0 and whole,
// never spliced onto the first version's part; a move deletes only a source it copied whole.
TEST_F(ResumeTest, ALocalSourceChangedSinceItsCopyBeganIsCopiedAgainFromZero) {
  constexpr std::size_t kPart = 100 << 10;
  std::string v1, v2;
  for (std::size_t i = 0; i < 3 * kPart; ++i) {
    v1.push_back(static_cast<char>('a' + i % 26));
    v2.push_back(static_cast<char>('A' + i % 26));
  }
  struct Case {
    const char* name;
    const char* mode;
    enum { Unchanged, InPlace, Replaced } change;
  };
  const Case cases[] = {
      {"copy, unchanged", "copy", Case::Unchanged},
      {"copy, rewritten in place", "copy", Case::InPlace},
      {"copy, replaced", "copy", Case::Replaced},
      {"move, unchanged", "move", Case::Unchanged},
      {"move, rewritten in place", "move", Case::InPlace},
      {"move, replaced", "move", Case::Replaced},
  };
  const auto src = std::filesystem::path(dir_) / "src", dst = std::filesystem::path(dir_) / "dst";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto local = std::make_shared<PausingLocal>(kPart);
    useHandlers(local, local);
    auto conn = addConnection("local");
    std::filesystem::remove_all(src);
    std::filesystem::remove_all(dst);
    std::filesystem::create_directories(src);
    std::filesystem::create_directories(dst);
    std::ofstream(src / "big.bin", std::ios::binary) << v1;
    const std::int64_t listed = modTimeOf(src / "big.bin");

    runAsync(addPair(conn, src.string(), conn, dst.string(), c.mode));
    auto [waitCtx, stop] = base::withTimeout(ctx, std::chrono::minutes(1));
    const bool paused = local->paused.wait(waitCtx);
    stop();
    EXPECT_EQ(engine_->CancelAllJobs(), 1u);
    const std::string first = join();
    ASSERT_TRUE(paused) << "the copy never began";
    ASSERT_EQ(std::filesystem::file_size(dst / "big.bin"), kPart);

    if (c.change != Case::Unchanged)
      rewriteKeepingTime(src / "big.bin", v2, listed, c.change == Case::InPlace);
    const std::string& want = c.change == Case::Unchanged ? v1 : v2;

    auto id = resume(first);
    auto row = job(id);
    EXPECT_EQ(row.state, "COMPLETED") << row.errorMessage;
    EXPECT_EQ(logs("transferring").back()["offset"],
              c.change == Case::Unchanged ? static_cast<std::int64_t>(kPart) : 0);
    EXPECT_TRUE(readFile(dst / "big.bin") == want) << "the destination is not one version whole";
    EXPECT_EQ(std::filesystem::exists(src / "big.bin"), std::string_view(c.mode) == "copy");
  }
}

#ifdef VARNEL_TEST_SEAMS
// A move stopped between its copy's last byte and its delete (held there by the engine's test
// seam, then cancelled) leaves its row unfinished, not DONE. The resume finds the copy whole and
// the source unchanged, deletes the source without copying again, and ends COMPLETED with
// counts that agree with its rows. A source rewritten in place since, its time put back, is not
// the file that was copied: it is copied again, whole, before its delete.
TEST_F(ResumeTest, AMoveStoppedBeforeItsDeleteIsFinishedByTheResume) {
  const std::string v2(kContent.size(), 'N');
  for (const bool rewritten : {false, true}) {
    SCOPED_TRACE(rewritten ? "rewritten in place" : "unchanged");
    auto local = protocol::NewLocal();
    useHandlers(local, local);
    auto conn = addConnection("local");
    const auto src = std::filesystem::path(dir_) / "src", dst = std::filesystem::path(dir_) / "dst";
    std::filesystem::remove_all(src);
    std::filesystem::remove_all(dst);
    std::filesystem::create_directories(src);
    std::filesystem::create_directories(dst);
    std::ofstream(src / "a.bin", std::ios::binary) << kContent;
    const std::int64_t listed = modTimeOf(src / "a.bin");
    const auto hold = std::filesystem::path(dir_) / "hold-deletes";
    std::ofstream(hold) << "held";
    ASSERT_EQ(::setenv(seam::kHoldDeletes, hold.c_str(), 1), 0);

    runAsync(addPair(conn, src.string(), conn, dst.string(), "move"));
    auto copied = [&] { return readFile(dst / "a.bin") == kContent; };
    const bool whole = eventually(copied);
    EXPECT_EQ(engine_->CancelAllJobs(), 1u);
    const std::string first = join();
    std::filesystem::remove(hold);
    ::unsetenv(seam::kHoldDeletes);
    ASSERT_TRUE(whole) << "the copy never finished";
    EXPECT_EQ(job(first).state, "CANCELLED");
    auto rows = files(first);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].state, "DONE");
    EXPECT_TRUE(std::filesystem::exists(src / "a.bin"));
    if (rewritten) rewriteKeepingTime(src / "a.bin", v2, listed, true);

    std::size_t copies = logs("transferring").size();
    auto id = resume(first);
    auto row = job(id);
    EXPECT_EQ(row.state, "COMPLETED") << row.errorMessage;
    EXPECT_EQ(row.totalFiles, 1);
    EXPECT_EQ(row.doneFiles, 1);
    EXPECT_EQ(row.failedFiles, 0);
    // Nothing was copied again of the unchanged source.
    EXPECT_EQ(row.doneBytes, rewritten ? 100 : 0);
    rows = files(id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].state, "DONE");
    EXPECT_EQ(logs("transferring").back()["offset"], rewritten ? 0 : 100);
    EXPECT_EQ(logs("transferring").size(), copies + 1);
    EXPECT_FALSE(std::filesystem::exists(src / "a.bin"));
    EXPECT_EQ(readFile(dst / "a.bin"), rewritten ? v2 : kContent);
  }
}
#endif

}  // namespace
}  // namespace varnel::transfer::testing
