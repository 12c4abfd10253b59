#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

#include "internal/email/job_email.hpp"
#include "internal/protocol/local.hpp"
#include "internal/protocol/local_testing.hpp"
#include "internal/transfer/engine/engine_testing.hpp"

// Jobs that must not lose or misreport data: overlapping sides, copies that delivered another
// size than listed, special files at the source, failed writes onto a folder, a destination
// that is the source file itself or holds a link out of its base, a source folder that cannot
// be read.
namespace varnel::transfer::testing {
namespace {

namespace fs = std::filesystem;

class DataSafetyTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    auto local = protocol::NewLocal();
    useHandlers(local, local);
    root_ = fs::path(dir_) / "tree";
  }
  fs::path root_;
};

// A pair whose sides are one folder, or one inside the other, is refused before anything is
// read or written, in every mode: not one byte at either side changes.
TEST_F(DataSafetyTest, OverlappingSidesAreRefused) {
  const std::string conn = addConnection("local");
  const std::string other = addConnection("local");  // a second connection to the same disk
  struct Case {
    const char* name;
    std::string srcConn, srcPath, dstConn, dstPath;
  };
  const std::string data = (root_ / "data").string();
  const std::vector<Case> cases = {
      {"same folder", conn, data, conn, data},
      {"destination inside the source", conn, data, conn, data + "/in"},
      {"source inside the destination", conn, data + "/in", conn, data},
      {"through a symbolic link", conn, data, other, (root_ / "link").string()},
      {"inside, through a symbolic link", conn, (root_ / "link/in").string(), conn, data},
      {"two connections to one folder", conn, data, other, data + "/"},
  };
  for (const auto& c : cases) {
    for (const char* mode : kModes) {
      SCOPED_TRACE(std::string(c.name) + ", " + mode);
      fs::remove_all(root_);
      writeFile(root_ / "data/a.txt", std::string(100000, 'a'));
      writeFile(root_ / "data/in/b.txt", "bravo");
      writeFile(root_ / "data/in/deeper/c.txt", "charlie");
      fs::create_directory_symlink(root_ / "data", root_ / "link");
      const auto before = snapshot(root_);
      std::size_t mailsBefore = mails().size();

      auto id = run(addPair(c.srcConn, c.srcPath, c.dstConn, c.dstPath, mode));
      auto row = job(id);
      EXPECT_EQ(row.state, "FAILED");
      EXPECT_EQ(row.errorCode, "SAME_LOCATION");
      EXPECT_EQ(row.errorMessage,
                "Source and destination overlap: " + c.srcPath + " and " + c.dstPath);
      EXPECT_EQ(snapshot(root_), before);
      EXPECT_TRUE(files(id).empty());
      auto m = mails();
      ASSERT_EQ(m.size(), mailsBefore + 1);
      EXPECT_EQ(m.back().Status, "failure");
    }
  }
  // Neighbours that only share a prefix of their names are no overlap.
  fs::remove_all(root_);
  writeFile(root_ / "data/a.txt", "alpha");
  fs::create_directories(root_ / "database");
  auto id =
      run(addPair(conn, (root_ / "data").string(), conn, (root_ / "database").string(), "move"));
  EXPECT_EQ(job(id).state, "COMPLETED");
  EXPECT_EQ(readFile(root_ / "database/a.txt"), "alpha");
}

// A copy that delivered another number of bytes than the listing said fails that file; it is
// never counted done, a move keeps its source, and its partial destination is no place to
// resume from.
TEST_F(EngineTest, CopyOfAnotherSizeThanListedFails) {
  struct Case {
    const char* mode;
    std::int64_t listed;
    std::string content;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"move", 100, std::string(40, 's'), "short copy: 40 of 100 bytes"},
      {"move_overwrite", 100, "", "short copy: 0 of 100 bytes"},
      {"copy", 10, std::string(28, 'l'), "size mismatch: more than 10 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    src_ = protocol::testing::NewFakeHandler("sftp");
    dst_ = protocol::testing::NewFakeHandler("smb");
    useHandlers(src_, dst_);
    src_->putFile("f.bin", c.content);
    src_->putFile("ok.txt", "fine");
    src_->setListing(protocol::Listing{{{"f.bin", c.listed, {}, false}, {"ok.txt", 4, {}, false}}});
    auto id = run(addPair(c.mode));
    auto row = job(id);
    EXPECT_EQ(row.state, "FAILED");
    EXPECT_EQ(row.errorCode, "PARTIAL_FAILURE");
    EXPECT_EQ(row.doneFiles, 1);
    EXPECT_EQ(row.failedFiles, 1);
    EXPECT_EQ(row.doneBytes, 4);
    auto rows = files(id);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].srcPath, "f.bin");
    EXPECT_EQ(rows[0].state, "FAILED");
    EXPECT_EQ(rows[0].errorMessage, c.message);
    EXPECT_EQ(rows[0].resumeOffset, 0);
    EXPECT_EQ(src_->file("f.bin"), c.content);  // never deleted, even in a move
    EXPECT_EQ(src_->file("ok.txt").has_value(), std::string_view(c.mode) == "copy");
  }
}

// A move deletes a source only while it still is the file its copy read. Here the source is
// replaced by a rename while it is copied, by a file of the same size and time, so only its
// identity (device and inode) tells: the new version is kept, the row says so, the copy of the
// old one is removed, and a resume moves the new one.
TEST_F(DataSafetyTest, AMoveKeepsASourceReplacedDuringItsCopy) {
  auto local = protocol::NewLocal();
  auto src = root_ / "src", dst = root_ / "dst";
  writeFile(src / "a.txt", "version one");
  writeFile(src / "b.txt", "bravo");
  fs::create_directories(dst);
  bool replaced = false;
  auto hooked = std::make_shared<HookedHandler>("smb", local, [&](const std::string& path) {
    if (path != "a.txt" || replaced) return;
    replaced = true;
    writeFile(root_ / "replaced", "version two");
    struct stat st {};
    ASSERT_EQ(::stat((src / "a.txt").c_str(), &st), 0);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "replaced").c_str(), times, 0), 0);
    fs::rename(root_ / "replaced", src / "a.txt");
  });
  useHandlers(local, hooked);
  auto pair = addPair(addConnection("local"), src.string(), dstConn_, dst.string(), "move");
  auto id = run(pair);
  auto row = job(id);
  EXPECT_EQ(row.state, "FAILED");
  EXPECT_EQ(row.errorCode, "PARTIAL_FAILURE");
  EXPECT_EQ(row.doneFiles, 1);
  EXPECT_EQ(row.failedFiles, 1);
  auto rows = files(id);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].state, "FAILED");
  EXPECT_EQ(rows[0].errorMessage, "source changed during the copy; kept");
  EXPECT_EQ(rows[0].resumeOffset, 0);
  EXPECT_EQ(rows[1].state, "DONE");
  EXPECT_EQ(readFile(src / "a.txt"), "version two");
  EXPECT_FALSE(fs::exists(dst / "a.txt"));
  EXPECT_FALSE(fs::exists(src / "b.txt"));

  auto resumed = engine_->ResumeJob(ctx, id);
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(job(*resumed).state, "COMPLETED");
  EXPECT_EQ(readFile(dst / "a.txt"), "version two");
  EXPECT_FALSE(fs::exists(src / "a.txt"));
}

// A source rewritten in place (the same file, the same size) within the minute it was listed
// in, its listed time on that whole minute: only the seconds tell it changed, and they must.
TEST_F(DataSafetyTest, AMoveKeepsASourceRewrittenWithinTheMinuteItWasListed) {
  auto local = protocol::NewLocal();
  auto src = root_ / "src", dst = root_ / "dst";
  writeFile(src / "a.txt", "version one");
  fs::create_directories(dst);
  const std::time_t minute = (std::time(nullptr) / 60 - 1) * 60;
  auto setTime = [](const fs::path& p, std::time_t t) {
    const timespec times[2] = {{0, UTIME_OMIT}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  setTime(src / "a.txt", minute);
  bool rewritten = false;
  auto hooked = std::make_shared<HookedHandler>("smb", local, [&](const std::string&) {
    if (rewritten) return;
    rewritten = true;
    writeFile(src / "a.txt", "version two");
    setTime(src / "a.txt", minute + 12);
  });
  useHandlers(local, hooked);
  auto pair = addPair(addConnection("local"), src.string(), dstConn_, dst.string(), "move");
  auto id = run(pair);
  EXPECT_EQ(job(id).state, "FAILED");
  auto rows = files(id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].errorMessage, "source changed during the copy; kept");
  ASSERT_TRUE(fs::exists(src / "a.txt"));
  EXPECT_EQ(readFile(src / "a.txt"), "version two");
}

// A source rewritten in place in the middle of its copy (the first part of the destination is
// the old version, the rest the new) never counts as copied, in a copy as in a move, also when
// the rewrite puts the modification time back (only the change time tells then): the file
// fails, its torn copy is removed and the source kept, so the next run copies the new version
// whole instead of taking the torn one for unchanged.
TEST_F(DataSafetyTest, ASourceRewrittenDuringItsCopyNeverCountsCopied) {
  auto local = protocol::NewLocal();
  auto src = root_ / "src", dst = root_ / "dst";
  const std::string before(300000, 'o'), after(300000, 'n');
  struct Case {
    const char* mode;
    bool timePutBack;
    const char* message;
  };
  const Case cases[] = {
      {"copy", false, "source changed during the copy"},
      {"copy", true, "source changed during the copy"},
      {"move", false, "source changed during the copy; kept"},
      {"move", true, "source changed during the copy; kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.timePutBack ? ", time put back" : ""));
    fs::remove_all(root_);
    writeFile(src / "a.bin", before);
    writeFile(src / "b.txt", "bravo");
    fs::create_directories(dst);
    bool rewritten = false;
    auto midCopy = std::make_shared<MidCopyHandler>(
        "smb", local, 100000, [&](const std::string& path) -> base::Status {
          if (path != "a.bin" || rewritten) return {};
          rewritten = true;
          struct stat st {};
          EXPECT_EQ(::stat((src / "a.bin").c_str(), &st), 0);
          std::ofstream(src / "a.bin", std::ios::binary | std::ios::in | std::ios::out) << after;
          const timespec times[2] = {st.st_atim, st.st_mtim};
          if (c.timePutBack) {
            EXPECT_EQ(::utimensat(AT_FDCWD, (src / "a.bin").c_str(), times, 0), 0);
          }
          return {};
        });
    useHandlers(local, midCopy);
    auto pair = addPair(addConnection("local"), src.string(), dstConn_, dst.string(), c.mode);
    auto id = run(pair);
    EXPECT_EQ(job(id).errorCode, "PARTIAL_FAILURE");
    std::map<std::string, std::string> got;
    for (const auto& f : files(id))
      got[f.srcPath] = f.state + " " + f.errorMessage;
    EXPECT_EQ(got, (std::map<std::string, std::string>{
                       {"a.bin", std::string("FAILED ") + c.message}, {"b.txt", "DONE "}}));
    EXPECT_FALSE(fs::exists(dst / "a.bin")) << "the torn copy is left";
    EXPECT_TRUE(readFile(src / "a.bin") == after);

    auto again = run(pair);
    EXPECT_EQ(job(again).state, "COMPLETED");
    EXPECT_TRUE(readFile(dst / "a.bin") == after) << "the destination is no one version";
    EXPECT_EQ(fs::exists(src / "a.bin"), std::string_view(c.mode) == "copy");
  }
}

// A write refused because the destination path is a folder stores no resume offset (the
// folder's size is no copied byte), so a resumption copies the file again instead of taking
// it for complete.
TEST_F(DataSafetyTest, WriteOntoAFolderLeavesNothingToResume) {
  auto conn = addConnection("local");
  fs::create_directories(root_ / "dst/clash.bin/inside");
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "dst/clash.bin").c_str(), &st), 0);
  // A source file exactly as large as the folder: a stored folder size would look complete.
  writeFile(root_ / "src/clash.bin", std::string(static_cast<std::size_t>(st.st_size), 'c'));
  auto pair = addPair(conn, (root_ / "src").string(), conn, (root_ / "dst").string(), "copy");
  auto id = run(pair);
  auto rows = files(id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, "FAILED");
  EXPECT_EQ(rows[0].resumeOffset, 0);

  auto resumed = engine_->ResumeJob(ctx, id);
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(job(*resumed).state, "FAILED");
  EXPECT_EQ(job(*resumed).failedFiles, 1);
}

// FIFOs and sockets at the source are skipped rows; a link to a file inside the source is
// copied as the file, once: the next run finds it unchanged.
TEST_F(DataSafetyTest, SpecialSourceFilesNeverHangAJob) {
  auto conn = addConnection("local");
  auto src = root_ / "src", dst = root_ / "dst";
  writeFile(src / "real.txt", "real content");
  writeFile(src / "files/target.bin", std::string(5000, 't'));
  fs::create_symlink(src / "files/target.bin", src / "link.bin");
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);
  ASSERT_TRUE(protocol::testing::makeSocket(src / "sock"));
  fs::create_directories(dst);
  auto pair = addPair(conn, src.string(), conn, dst.string(), "copy");

  runAsync(pair);
  // Should a read wait on the FIFO, a writer that comes and goes ends it, so the test fails
  // instead of hanging.
  std::string id;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& e : drainEvents())
      if (e.Type == "job_completed" || e.Type == "job_failed")
        id = std::get<std::string>(e.Data.at("job_id"));
    if (!id.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const bool ended = !id.empty();
  if (!ended) {
    int w = ::open((src / "pipe").c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
  }
  id = join();
  ASSERT_TRUE(ended) << "the job did not end in time";
  auto row = job(id);
  EXPECT_EQ(row.state, "COMPLETED");
  EXPECT_EQ(row.doneFiles, 3);
  EXPECT_EQ(row.skippedFiles, 2);
  EXPECT_EQ(row.doneBytes, 10012);
  std::map<std::string, std::pair<std::string, std::string>> got;
  for (const auto& f : files(id))
    got[f.srcPath] = {f.state, f.errorMessage};
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(got, (std::map<std::string, P>{{"files/target.bin", P{"DONE", ""}},
                                           {"link.bin", P{"DONE", ""}},
                                           {"pipe", P{"SKIPPED", "not a regular file"}},
                                           {"real.txt", P{"DONE", ""}},
                                           {"sock", P{"SKIPPED", "not a regular file"}}}));
  EXPECT_EQ(readFile(dst / "link.bin"), std::string(5000, 't'));
  EXPECT_FALSE(fs::is_symlink(dst / "link.bin"));

  auto again = run(pair);
  row = job(again);
  EXPECT_EQ(row.state, "COMPLETED");
  EXPECT_EQ(row.skippedFiles, 5);
  for (const auto& f : files(again)) {
    SCOPED_TRACE(f.srcPath);
    EXPECT_EQ(f.state, "SKIPPED");
    if (f.srcPath == "link.bin") {
      EXPECT_EQ(f.errorMessage, "Unchanged \u2014 same size (4.9 KB) at destination");
    }
  }
}

// A mirror keeps the destination's copy of what the source lists but will not copy.
TEST_F(DataSafetyTest, MirrorKeepsWhatTheSourceSkipped) {
  auto conn = addConnection("local");
  auto src = root_ / "src", dst = root_ / "dst";
  writeFile(src / "a.txt", "a");
  ASSERT_EQ(::mkfifo((src / "queue").c_str(), 0600), 0);
  writeFile(dst / "queue", "the destination's own file");
  writeFile(dst / "stale.txt", "gone at the source");
  auto id = run(addPair(conn, src.string(), conn, dst.string(), "sync_mirror"));
  EXPECT_EQ(job(id).state, "COMPLETED");
  EXPECT_EQ(readFile(dst / "queue"), "the destination's own file");
  EXPECT_FALSE(fs::exists(dst / "stale.txt"));
  EXPECT_EQ(readFile(dst / "a.txt"), "a");
}

// A destination file that is the source file itself (a hard link in another folder, which no
// comparison of folders can see) is never cut: the file fails and both names keep every byte,
// whether the copy runs in the kernel or through a bandwidth cap.
TEST_F(DataSafetyTest, AFileIsNeverWrittenOverItself) {
  auto conn = addConnection("local");
  const std::string content(200000, 'h');
  for (std::int64_t cap : {0, 1000}) {
    for (const char* mode : {"copy_overwrite", "move_overwrite"}) {
      SCOPED_TRACE(std::string(mode) + (cap > 0 ? ", capped" : ""));
      cfg_.MaxBandwidthMBps = cap;
      fs::remove_all(root_);
      writeFile(root_ / "src/same.bin", content);
      writeFile(root_ / "src/other.txt", "other");
      fs::create_directories(root_ / "dst");
      fs::create_hard_link(root_ / "src/same.bin", root_ / "dst/same.bin");

      auto id = run(addPair(conn, (root_ / "src").string(), conn, (root_ / "dst").string(), mode));
      EXPECT_EQ(job(id).errorCode, "PARTIAL_FAILURE");
      std::map<std::string, std::string> got;
      for (const auto& f : files(id))
        got[f.srcPath] = f.state + " " + f.errorMessage;
      EXPECT_EQ(got, (std::map<std::string, std::string>{
                         {"other.txt", "DONE "},
                         {"same.bin", "FAILED write: source and destination are the same file"}}));
      EXPECT_EQ(readFile(root_ / "src/same.bin"), content);
      EXPECT_EQ(readFile(root_ / "dst/same.bin"), content);
    }
  }
  cfg_.MaxBandwidthMBps = 0;
}

// A destination folder holding a link to a folder elsewhere fails the files below the link;
// nothing outside the destination base changes, and the other files are copied.
TEST_F(DataSafetyTest, ALinkInTheDestinationFailsItsFiles) {
  auto conn = addConnection("local");
  writeFile(root_ / "src/sub/notes.txt", "new notes");
  writeFile(root_ / "src/sub/deeper/more.txt", "more");
  writeFile(root_ / "src/top.txt", "top");
  writeFile(root_ / "elsewhere/notes.txt", "the notes elsewhere");
  fs::create_directories(root_ / "dst");
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "dst/sub");
  const auto outside = snapshot(root_ / "elsewhere");

  auto id = run(
      addPair(conn, (root_ / "src").string(), conn, (root_ / "dst").string(), "copy_overwrite"));
  EXPECT_EQ(job(id).errorCode, "PARTIAL_FAILURE");
  // The folder there already is written into (refused), the one still to make is made (refused).
  const std::string link =
      "destination path holds a symbolic link: " + (root_ / "dst/sub").string();
  std::map<std::string, std::string> got;
  for (const auto& f : files(id))
    got[f.srcPath] = f.state + " " + f.errorMessage;
  EXPECT_EQ(got,
            (std::map<std::string, std::string>{{"sub/deeper/more.txt", "FAILED mkdir: " + link},
                                                {"sub/notes.txt", "FAILED write: " + link},
                                                {"top.txt", "DONE "}}));
  EXPECT_EQ(snapshot(root_ / "elsewhere"), outside);
  EXPECT_EQ(readFile(root_ / "dst/top.txt"), "top");
}

// A source folder that cannot be read is a skipped row named after it, with the cause: the
// job's skipped count and its result e-mail show that part of the source was left out. (Run
// as root, the test gives up root's override of file permissions to meet such a folder.)
TEST_F(DataSafetyTest, AnUnreadableSourceFolderIsASkippedRow) {
  auto conn = addConnection("local");
  writeFile(root_ / "src/open/a.txt", "a");
  writeFile(root_ / "src/locked/b.txt", "b");
  fs::create_directories(root_ / "dst");
  fs::permissions(root_ / "src/locked", fs::perms::none);
  std::string id;
  {
    protocol::testing::WithoutFileAccessOverride unprivileged;
    ASSERT_TRUE(unprivileged.ok());
    id = run(addPair(conn, (root_ / "src").string(), conn, (root_ / "dst").string(), "copy"));
  }
  fs::permissions(root_ / "src/locked", fs::perms::owner_all);
  auto row = job(id);
  EXPECT_EQ(row.state, "COMPLETED");
  EXPECT_EQ(row.doneFiles, 1);
  EXPECT_EQ(row.skippedFiles, 1);
  auto rows = files(id);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].srcPath, "locked");
  EXPECT_EQ(rows[0].state, "SKIPPED");
  EXPECT_EQ(rows[0].errorMessage, "folder could not be read: open " +
                                      (root_ / "src/locked").string() + ": permission denied");
  EXPECT_EQ(rows[1].srcPath, "open/a.txt");
  EXPECT_EQ(rows[1].state, "DONE");

  auto m = mails();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].SkippedFiles, 1);
  auto html = email::JobEmailHTML(m[0].JobID, m[0].PairName, m[0].Status, m[0].Duration,
                                  m[0].TotalFiles, m[0].DoneFiles, m[0].FailedFiles,
                                  m[0].SkippedFiles, m[0].Bytes, m[0].Error);
  EXPECT_NE(
      html.find(">Skipped</td><td style=\"padding:8px 0;text-align:right;color:#888;\">1</td>"),
      std::string::npos);
}

// A link that a user with write access to a shared source folder planted there, pointing at
// a file elsewhere on the machine (here a stand-in for the server's own database), is a skipped
// row with its reason, counted and mailed; a link to a file inside the source is copied.
TEST_F(DataSafetyTest, ASourceLinkLeadingOutOfTheBaseIsSkipped) {
  auto conn = addConnection("local");
  writeFile(root_ / "src/report.txt", "report");
  writeFile(root_ / "private/varnel.db", "credential key");
  fs::create_symlink(root_ / "private/varnel.db", root_ / "src/db-copy");
  fs::create_symlink("report.txt", root_ / "src/report-link");
  fs::create_directories(root_ / "dst");

  auto id = run(addPair(conn, (root_ / "src").string(), conn, (root_ / "dst").string(), "copy"));
  auto row = job(id);
  EXPECT_EQ(row.state, "COMPLETED");
  EXPECT_EQ(row.doneFiles, 2);
  EXPECT_EQ(row.skippedFiles, 1);
  std::map<std::string, std::string> got;
  for (const auto& f : files(id))
    got[f.srcPath] = f.state + " " + f.errorMessage;
  EXPECT_EQ(got,
            (std::map<std::string, std::string>{{"db-copy", "SKIPPED link points outside the base"},
                                                {"report-link", "DONE "},
                                                {"report.txt", "DONE "}}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "dst/db-copy")));
  EXPECT_EQ(readFile(root_ / "dst/report-link"), "report");
  auto m = mails();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].SkippedFiles, 1);
}

// The owner of the folder above a connection's base swaps the base for a link to a folder of
// root's between two runs: the second run fails before a byte is read, written or deleted,
// whichever side was swapped, in every mode that writes. Saving the connection again accepts
// the place it now leads to.
TEST_F(DataSafetyTest, ABaseSwappedForALinkBetweenRunsFailsTheRun) {
  for (const std::string side : {"src", "dst"}) {
    for (const char* mode : {"copy", "copy_overwrite", "sync_mirror"}) {
      SCOPED_TRACE(side + " " + mode);
      fs::remove_all(root_);
      writeFile(root_ / "home/src/a.txt", "mine");
      fs::create_directories(root_ / "home/dst");
      writeFile(root_ / "root/a.txt", "root's a");
      writeFile(root_ / "root/secret.txt", "root's secret");
      const fs::path src = root_ / "home/src", dst = root_ / "home/dst";
      const std::string srcConn = addConnection("local", src.string());
      const std::string dstConn = addConnection("local", dst.string());
      const std::string pair = addPair(srcConn, src.string(), dstConn, dst.string(), mode);
      // The connections were stored without their place: the first run records it.
      ASSERT_EQ(job(run(pair)).state, "COMPLETED");

      const fs::path swapped = side == "src" ? src : dst;
      fs::rename(swapped, root_ / "home/old");
      fs::create_directory_symlink(root_ / "root", swapped);
      const auto before = snapshot(root_);
      const std::string id = run(pair);
      auto row = job(id);
      EXPECT_EQ(row.state, "FAILED");
      EXPECT_THAT(row.errorMessage,
                  ::testing::HasSubstr("base folder changed: " + swapped.string() +
                                       " now leads to " + fs::canonical(root_ / "root").string()));
      EXPECT_EQ(snapshot(root_), before);
      EXPECT_TRUE(files(id).empty());

      // What a save of the connection records.
      sql("UPDATE connections SET base_real_path = ? WHERE id = ?",
          {protocol::savedBaseRealPath("local", swapped.string()),
           side == "src" ? srcConn : dstConn});
      EXPECT_EQ(job(run(pair)).state, "COMPLETED");
    }
  }
}

// A base saved as a link (a mount point reached through one) is held to the link's target and
// works as any base: written into, and cleaned up by the mirror.
TEST_F(DataSafetyTest, ABaseSavedAsALinkWorks) {
  writeFile(root_ / "src/a.txt", "alpha");
  writeFile(root_ / "volume/in/extra.txt", "not in the source");
  fs::create_directory_symlink(root_ / "volume", root_ / "mnt");
  const std::string srcConn = addConnection("local", (root_ / "src").string());
  const std::string dstConn = addConnection("local", (root_ / "mnt").string());
  sql("UPDATE connections SET base_real_path = ? WHERE id = ?",
      {protocol::savedBaseRealPath("local", (root_ / "mnt").string()), dstConn});
  const std::string pair = addPair(srcConn, (root_ / "src").string(), dstConn,
                                   (root_ / "mnt/in").string(), "sync_mirror");
  for (const char* next : {"b.txt", "c.txt"}) {
    auto row = job(run(pair));
    EXPECT_EQ(row.state, "COMPLETED") << row.errorMessage;
    writeFile(root_ / "src" / next, next);
  }
  EXPECT_EQ(readFile(root_ / "volume/in/a.txt"), "alpha");
  EXPECT_EQ(readFile(root_ / "volume/in/b.txt"), "b.txt");
  EXPECT_FALSE(fs::exists(root_ / "volume/in/extra.txt"));
}

}  // namespace
}  // namespace varnel::transfer::testing
