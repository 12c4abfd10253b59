// The database sub-commands against a small migrated database: their listings, the hints,
// the argument-count and load errors, and (through the built executable, since a failed test
// ends the process) the connection test.

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/varnel/cli.hpp"
#include "internal/base/context.hpp"
#include "internal/base/strings.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/database/db.hpp"
#include "internal/log/log.hpp"
#include "internal/protocol/fake_handler.hpp"
#include "internal/protocol/registry.hpp"
#include "internal/testing/command.hpp"
#include "internal/testing/loopback.hpp"
#include "internal/testing/temp_dir.hpp"

namespace varnel::cli {
namespace {

namespace fs = std::filesystem;

// What one command left behind. For a run inside the test process status is the value execute
// returned; for the executable it is the exit code, or -1 when the child did not exit normally,
// for instance when a signal ended it.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty string, not as an error, so a check for empty
// output also passes when the file was never made.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test its own temporary folder, configuration and database path. Commands run in one
// of two ways: run and runAsIs call the command tree inside this process and capture its streams,
// while spawn and runBinary start the executable and read its output from files. seed fills the
// same database between commands.
class Subcommands : public ::testing::Test {
 protected:
  // The paths stand in single quotes, which in TOML means a literal string without escapes. The
  // ofstream is a temporary, so it is flushed and closed at the end of the statement, before a
  // command can read the file. The database itself is not made here, which lets tests check
  // whether a command created it.
  void SetUp() override {
    dbPath_ = dir_ / "data" / "varnel.db";  // the command makes the folder
    config_ = dir_ / "varnel.toml";
    std::ofstream(config_) << "[database]\npath = '" << dbPath_.string() << "'\n"
                           << "[transfer]\ntemp_dir = '" << (dir_ / "tmp").string() << "'\n";
  }

  // With the test's configuration.
  Outcome run(std::vector<std::string> args) {
    // The flag goes last, behind the sub-command and its arguments. Tests that need it elsewhere,
    // or need another file, call runAsIs with the full line.
    args.push_back("--config");
    args.push_back(config_.string());
    return runAsIs(std::move(args));
  }

  // A fresh command tree per line: CLI11 keeps what it parsed.
  static Outcome runAsIs(std::vector<std::string> args) {
    auto root = newRootCommand();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // execute has to return for the captures below to be collected. A command that ends the
    // process would take the whole test program with it, so such a case belongs in runBinary.
    int status = root->execute(std::move(args));
    // Both captures must be taken on every run: googletest allows one active capture per stream,
    // and a capture left open would break the next call.
    auto out = ::testing::internal::GetCapturedStdout();
    auto err = ::testing::internal::GetCapturedStderr();
    return {status, out, err};
  }

  // Starts the executable with the test's configuration, its output going to <base>.out and
  // <base>.err.
  pid_t spawn(std::vector<std::string> args, const fs::path& base) {
    // The flag is added before the fork, so the child only has to point at strings that already
    // exist. The caller owns the returned process id and must wait for it.
    args.push_back("--config");
    args.push_back(config_.string());
    pid_t pid = ::fork();
    if (pid == 0) {
      (void)!::freopen((base.string() + ".out").c_str(), "w", stdout);
      (void)!::freopen((base.string() + ".err").c_str(), "w", stderr);
      // execv wants an array of mutable char pointers closed by a null pointer. The pointers lead
      // into args, which stays alive until the program is replaced. If execv returns at all it has
      // failed, and the child leaves with 127 through _exit, so it neither runs the parent's exit
      // handlers nor goes on as a second copy of the test program.
      std::vector<char*> argv{const_cast<char*>(VARNEL_BIN)};
      for (auto& a : args)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(VARNEL_BIN, argv.data());
      ::_exit(127);
    }
    return pid;
  }

  // Runs the executable itself.
  Outcome runBinary(std::vector<std::string> args) {
    // These names must match the suffixes spawn adds to its base. Reopening with "w" empties the
    // files, so a second call in one test does not see the output of the first. The wait comes
    // before the reading, because only then is the output complete.
    auto out = dir_ / "bin.out";
    auto err = dir_ / "bin.err";
    pid_t pid = spawn(std::move(args), dir_ / "bin");
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    return {WIFEXITED(ws) ? WEXITSTATUS(ws) : -1, readFile(out), readFile(err)};
  }

  // Fixture rows, written on a connection of the test's own that is closed again.
  void seed(const std::vector<std::string>& statements) {
    // Opens and migrates before the statements run, so it works both on a fresh path, as in
    // JobsStatus, and on a database that a command or an earlier seed has already migrated. A
    // failing ASSERT leaves only this function: the calling test is marked as failed but carries
    // on.
    auto db = database::Open(dbPath_.string());
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(database::Migrate(*db));
    auto ctx = base::Context::background();
    for (const auto& sql : statements) {
      auto r = (*db)->exec(ctx, sql);
      ASSERT_TRUE(r) << sql << ": " << r.error().message();
    }
    ASSERT_TRUE((*db)->close());
  }

  // Four jobs, each for a different form of output: a completed one with skipped files, a failed
  // one with an error and a code, a pending one with NULL counts and no start time, and a running
  // one whose pair does not exist. Their creation times run from January 4 for job 3 down to
  // January 1 for job 4.
  void seedJobs() {
    seed({
        "PRAGMA foreign_keys = OFF",  // one job keeps a pair that is gone
        "INSERT INTO transfer_pairs (id, name, src_protocol, src_path, dst_protocol, dst_path) "
        "VALUES ('p1', 'Nightly backup', 'local', '/a', 'local', '/b')",
        "INSERT INTO jobs (id, pair_id, state, attempt, total_files, done_files, skipped_files, "
        "total_bytes, done_bytes, started_at, completed_at, created_at) VALUES "
        "('aaaaaaaa-0000-0000-0000-000000000001', 'p1', 'COMPLETED', 1, 10, 10, 2, 1536, 1536, "
        "'2026-01-02 03:04:05', '2026-01-02 03:05:00', '2026-01-02 03:04:00')",
        "INSERT INTO jobs (id, pair_id, state, attempt, total_files, done_files, failed_files, "
        "total_bytes, done_bytes, started_at, completed_at, error_code, error_message, "
        "created_at) VALUES ('bbbbbbbb-0000-0000-0000-000000000002', 'p1', 'FAILED', 2, 4, 1, "
        "3, 2097152, 0, '2026-01-03 10:00:00', '2026-01-03 10:01:00', 'PARTIAL_FAILURE', "
        "'3 files failed', '2026-01-03 10:00:00')",
        "INSERT INTO jobs (id, pair_id, state, total_files, done_files, created_at) VALUES "
        "('cccccccc-0000-0000-0000-000000000003', 'p1', 'PENDING', NULL, NULL, "
        "'2026-01-04 00:00:00')",
        "INSERT INTO jobs (id, pair_id, state, started_at, created_at) VALUES "
        "('dddddddd-0000-0000-0000-000000000004', 'gone', 'RUNNING', '2026-01-01T00:00:01.5Z', "
        "'2026-01-01 00:00:00')",
    });
  }

  // Must stay above dir_, which is initialized from it: members are built in the order of their
  // declaration. For the same reason the folder outlives the paths.
  varnel::testing::TempDir tmp_{"varnel-cli"};
  const fs::path dir_ = tmp_.path();
  fs::path dbPath_;
  fs::path config_;
};

// Rows as they look when all four jobs are listed. The widest state is "completed" with 9
// characters, so "pending" is followed by 9 + 2 - 7 = 4 blanks. A listing without job 1 has
// narrower columns, which is why the limited cases below spell out their rows.
const std::string kJob3 = "cccccccc  Nightly backup  pending    0/0    -\n";
const std::string kJob2 = "bbbbbbbb  Nightly backup  FAILED     1/4    2026-01-03 10:00:00\n";
const std::string kJob1 = "aaaaaaaa  Nightly backup  completed  10/10  2026-01-02 03:04:05\n";
// The start time was stored as 2026-01-01T00:00:01.5Z and is shown by its first 19 characters,
// without the fraction and the zone. The T stays, as the text is not reformatted.
const std::string kJob4 = "dddddddd  (deleted pair)  running    0/0    2026-01-01T00:00:01\n";

TEST_F(Subcommands, ConnectionsList) {
  // Set to Debug first so that the check for Disabled below proves something: the command itself
  // has to switch logging off.
  log::setLevel(log::Level::Debug);
  auto got = run({"connections", "list"});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "No connections configured.\n");
  EXPECT_EQ(got.err, "");
  EXPECT_TRUE(fs::exists(dbPath_));
  EXPECT_EQ(log::level(), log::Level::Disabled);

  // Stored with docs first and archive second, yet archive is expected on top, so the listing does
  // not follow the order of insertion. For the local connection the HOST column shows the base
  // path and not the stored host, and ids are cut to 8 characters.
  seed({
      "INSERT INTO connections (id, name, protocol, host, base_path, enabled) VALUES "
      "('c1c1c1c1-x', 'docs', 'local', 'ignored', '/srv/docs', 1), "
      "('c2c2c2c2-y', 'archive', 'sftp', 'files.example.com', '/home', 0)",
  });
  // The group's flag works before the sub-command too.
  got = runAsIs({"connections", "-c", config_.string(), "list"});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out,
            "ID        NAME     PROTOCOL  HOST               ENABLED\n"
            "c2c2c2c2  archive  sftp      files.example.com  no\n"
            "c1c1c1c1  docs     local     /srv/docs          yes\n");
}

TEST_F(Subcommands, JobsListAndLogsSearch) {
  EXPECT_EQ(run({"jobs", "list"}).out, "No jobs found.\n");
  EXPECT_EQ(run({"logs", "search"}).out, "No jobs found.\n");
  seedJobs();
  // Newest creation time first. Job 4 comes last although it is the last one inserted, so the
  // order cannot come from the row numbers.
  const std::string all =
      "ID        JOB NAME        STATE      FILES  STARTED\n" + kJob3 + kJob2 + kJob1 + kJob4;
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Points that are easy to break: a surplus argument to jobs list is ignored, a limit of -1 means
  // no limit, and --status compares case-sensitively, so "completed" finds nothing while
  // "COMPLETED" finds job 1. With a status filter the job without a pair is named "Deleted Job"
  // instead of "(deleted pair)". Column widths follow the rows shown, so STATE shrinks once no
  // completed job is listed.
  const Case cases[] = {
      {{"jobs", "list"}, all},
      {{"jobs", "list", "ignored"}, all},
      {{"jobs", "list", "-n", "2"},
       "ID        JOB NAME        STATE    FILES  STARTED\n"
       "cccccccc  Nightly backup  pending  0/0    -\n"
       "bbbbbbbb  Nightly backup  FAILED   1/4    2026-01-03 10:00:00\n"},
      {{"jobs", "list", "-n=2"},
       "ID        JOB NAME        STATE    FILES  STARTED\n"
       "cccccccc  Nightly backup  pending  0/0    -\n"
       "bbbbbbbb  Nightly backup  FAILED   1/4    2026-01-03 10:00:00\n"},
      {{"jobs", "list", "--limit=-1"}, all},
      {{"jobs", "list", "-n", "3", "-n", "1"},  // the last value counts
       "ID        JOB NAME        STATE    FILES  STARTED\n"
       "cccccccc  Nightly backup  pending  0/0    -\n"},
      {{"logs", "search"}, all},
      {{"logs", "search", "-n", "1"},
       "ID        JOB NAME        STATE    FILES  STARTED\n"
       "cccccccc  Nightly backup  pending  0/0    -\n"},
      {{"logs", "search", "--status", "COMPLETED"},
       "ID        JOB NAME        STATE      FILES  STARTED\n" + kJob1},
      {{"logs", "search", "--status", "completed"}, "No completed jobs found.\n"},
      {{"logs", "search", "--status", "RUNNING"},
       "ID        JOB NAME     STATE    FILES  STARTED\n"
       "dddddddd  Deleted Job  running  0/0    2026-01-01T00:00:01\n"},
  };
  for (const auto& c : cases) {
    auto got = run(c.args);
    EXPECT_EQ(got.status, 0) << c.args.back();
    EXPECT_EQ(got.out, c.out) << c.args.back();
  }
  // The configuration named before the group.
  for (const char* flag : {"--config", "-c"}) {
    auto got = runAsIs({flag, config_.string(), "jobs", "list"});
    EXPECT_EQ(got.status, 0) << flag << got.err;
    EXPECT_EQ(got.out, all) << flag;
  }
}

TEST_F(Subcommands, JobsStatus) {
  seedJobs();
  struct Case {
    std::string id;
    std::string out;
  };
  // seedJobs sets neither the priority nor the number of allowed attempts, so the 5 and the 3 are
  // defaults. The byte counts use steps of 1024: 1536 gives 1.5 KB and 2097152 gives 2.0 MB.
  // Skipped and failed counts appear only when they are not zero, and the lines for start,
  // completion, error and code are left out when nothing is stored. The NULL file counts of the
  // pending job read as 0.
  const Case cases[] = {
      {"aaaaaaaa-0000-0000-0000-000000000001",
       "Job:       aaaaaaaa-0000-0000-0000-000000000001\n"
       "State:     completed\n"
       "Priority:  5\n"
       "Attempt:   1 / 3\n"
       "Files:     10 / 10 done, 2 skipped\n"
       "Bytes:     1.5 KB / 1.5 KB\n"
       "Started:   2026-01-02 03:04:05\n"
       "Completed: 2026-01-02 03:05:00\n"},
      {"bbbbbbbb-0000-0000-0000-000000000002",
       "Job:       bbbbbbbb-0000-0000-0000-000000000002\n"
       "State:     FAILED\n"
       "Priority:  5\n"
       "Attempt:   2 / 3\n"
       "Files:     1 / 4 done, 3 failed\n"
       "Bytes:     0 B / 2.0 MB\n"
       "Started:   2026-01-03 10:00:00\n"
       "Completed: 2026-01-03 10:01:00\n"
       "Error:     3 files failed\n"
       "Code:      PARTIAL_FAILURE\n"},
      {"cccccccc-0000-0000-0000-000000000003",
       "Job:       cccccccc-0000-0000-0000-000000000003\n"
       "State:     pending\n"
       "Priority:  5\n"
       "Attempt:   0 / 3\n"
       "Files:     0 / 0 done\n"
       "Bytes:     0 B / 0 B\n"},
  };
  for (const auto& c : cases) {
    auto got = run({"jobs", "status", c.id});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, c.out);
  }
  auto got = run({"jobs", "status", "aaaaaaaa"});  // the short form is not an id
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_TRUE(
      got.err.starts_with("Error: job \"aaaaaaaa\" not found\nUsage:\n  varnel jobs "
                          "status [id] [flags]\n"))
      << got.err;
}

TEST_F(Subcommands, WorkflowsList) {
  EXPECT_EQ(run({"workflows", "list"}).out, "No workflows configured.\n");
  // Archive is inserted second and expected first, so the order of insertion does not show.
  // CREATED keeps just the date, the first 10 characters of the stored time.
  seed({
      "INSERT INTO workflows (id, name, enabled, created_at) VALUES "
      "('w1aaaaaa-1', 'Daily sync', 1, '2026-02-03 04:05:06'), "
      "('w2bbbbbb-2', 'Archive', 0, '2026-01-01 00:00:00')",
  });
  auto got = run({"workflows", "list"});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out,
            "ID        NAME        ENABLED  CREATED\n"
            "w2bbbbbb  Archive     no       2026-01-01\n"
            "w1aaaaaa  Daily sync  yes      2026-02-03\n");
}

TEST_F(Subcommands, HintsTouchNoDatabase) {
  const std::string exportHint =
      "Config export via CLI coming in a future update.\n"
      "Use the web UI: http://localhost:8443/settings → Backup & Restore\n";
  const std::string importHint =
      "Config import via CLI coming in a future update.\n"
      "Use the web UI: http://localhost:8443/settings → Backup & Restore\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The argument of a run command is placed in the printed address: p-42 becomes
  // /api/pairs/p-42/run. The config commands accept their options, but the hint is the same with
  // and without them.
  const Case cases[] = {
      {{"jobs", "run", "p-42"},
       "To trigger a job, use the web UI or call the API:\n"
       "  curl -X POST http://localhost:8443/api/pairs/p-42/run\n"
       "(Server must be running)\n"},
      {{"workflows", "run", "w-7"},
       "To trigger a workflow, use the web UI or call the API:\n"
       "  curl -X POST http://localhost:8443/api/workflows/w-7/run\n"
       "(Server must be running)\n"},
      {{"config", "export", "-p", "longpassphrase", "-o", "out.varnel-backup"}, exportHint},
      {{"config", "export"}, exportHint},
      {{"config", "import", "in.varnel-backup", "--passphrase", "x"}, importHint},
  };
  for (const auto& c : cases) {
    auto got = run(c.args);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, "");
  }
  // A plain listing creates the database file, as ConnectionsList shows, so its absence here means
  // that none of these commands opened it. The export likewise must not have written the file
  // named by -o.
  EXPECT_FALSE(fs::exists(dbPath_));
  EXPECT_FALSE(fs::exists(dir_ / "out.varnel-backup"));
}

TEST_F(Subcommands, RefusalsEndWithStatusOne) {
  // A configuration that cannot be read stops every database command before it opens one.
  for (const char* family : {"connections", "jobs", "workflows"}) {
    auto got = runAsIs({family, "list", "-c", (dir_ / "missing.toml").string()});
    EXPECT_EQ(got.status, 1);
    EXPECT_TRUE(got.err.starts_with("Error: load config: ")) << got.err;
  }
  EXPECT_FALSE(fs::exists(dbPath_));

  struct Case {
    std::vector<std::string> args;
    std::string err;  // the beginning of standard error
  };
  // Each text is matched as a beginning only, so the usage text that follows may change. An
  // unknown connection id comes back as an ordinary error from execute, which is why that case can
  // run in this process. For the limit that is not a number only "Error: " is pinned, leaving the
  // wording of the parser open.
  const Case cases[] = {
      {{"connections", "test"},
       "Error: accepts 1 arg(s), received 0\nUsage:\n  varnel connections test [id] [flags]\n"},
      {{"jobs", "status", "a", "b"}, "Error: accepts 1 arg(s), received 2\n"},
      {{"jobs", "run"}, "Error: accepts 1 arg(s), received 0\n"},
      {{"workflows", "run", "a", "b", "c"}, "Error: accepts 1 arg(s), received 3\n"},
      {{"config", "import"}, "Error: accepts 1 arg(s), received 0\n"},
      {{"connections", "test", "nope"}, "Error: connection \"nope\" not found\n"},
      {{"jobs", "list", "-n", "many"}, "Error: "},
  };
  for (const auto& c : cases) {
    auto got = run(c.args);
    EXPECT_EQ(got.status, 1) << c.args[1];
    EXPECT_EQ(got.out, "") << c.args[1];
    EXPECT_TRUE(got.err.starts_with(c.err)) << got.err;
  }
}

// Commands started together on a fresh folder queue for the file instead of failing: each
// waits out the others' locks (journal mode, migrations) within the busy time-out.
TEST_F(Subcommands, CommandsStartedTogetherOnAFreshFolderAllSucceed) {
  constexpr int kRuns = 8;
  // All children are started before the first wait, otherwise they would run one after the other
  // and never meet at the lock. Even numbers list connections and odd ones jobs, and each has its
  // own output files so that the results stay apart.
  std::vector<pid_t> pids;
  for (int i = 0; i < kRuns; ++i) {
    pids.push_back(
        spawn({i % 2 ? "jobs" : "connections", "list"}, dir_ / ("run" + std::to_string(i))));
  }
  // Every child is waited for, also after an earlier one failed, because EXPECT does not leave the
  // loop. A failing child reports its own standard error.
  for (int i = 0; i < kRuns; ++i) {
    int ws = 0;
    ::waitpid(pids[i], &ws, 0);
    auto base = dir_ / ("run" + std::to_string(i));
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << readFile(base.string() + ".err");
    EXPECT_EQ(readFile(base.string() + ".out"),
              i % 2 ? "No jobs found.\n" : "No connections configured.\n");
  }
}

// The bash script completes from the command tree: it is loaded into a real bash and asked
// as bash's completion would ask it.
TEST_F(Subcommands, BashCompletionCompletesCommandsAndFlags) {
  auto script = dir_ / "complete.sh";
  // The executable is passed as $1. read drops a trailing blank, so for a line ending in one the
  // script adds an empty word, which asks for the candidates of a new word. COMP_CWORD is the
  // index of the last word: "jobs l" gives three words with the program name, so 2. For "jobs list
  // -n " the expected answer is empty, since the flag takes a value that cannot be suggested.
  std::ofstream(script) << R"sh(source <("$1" completion bash) || exit 1
for line in "jobs l" "jobs list --l" "con" "completion " "serve --c" "jobs list -n "; do
  read -ra w <<<"$line"
  [[ $line == *" " ]] && w+=("")
  COMP_WORDS=("$1" "${w[@]}")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _varnel_complete
  echo "$line=${COMPREPLY[*]}"
done
)sh";
  std::string cmd = "bash " + script.string() + " " + VARNEL_BIN;
  auto [status, out] = varnel::testing::runCommand(cmd);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out,
            "jobs l=list\n"
            "jobs list --l=--limit\n"
            "con=connections config\n"
            "completion =bash zsh fish powershell\n"
            "serve --c=--config\n"
            "jobs list -n =\n");
  // These scripts are only inspected, not run, so the shells need not be installed. Each has to
  // open with a # line and call back into the program through __complete.
  for (const char* shell : {"zsh", "fish", "powershell"}) {
    auto got = runAsIs({"completion", shell});
    EXPECT_EQ(got.status, 0);
    EXPECT_NE(got.out.find(" __complete "), std::string::npos) << got.out;
    EXPECT_TRUE(got.out.starts_with("#")) << got.out;
  }
}

TEST_F(Subcommands, LocalConnectionTest) {
  // The key that seals the password is also stored under encryption_key in the settings, where the
  // command can find it. Both are pasted into the SQL between single quotes, so neither may
  // contain one.
  auto key = crypto::GenerateKey();
  ASSERT_TRUE(key);
  auto sealed = crypto::Encrypt("s3cret", *key);
  ASSERT_TRUE(sealed);
  // Only the folder of the "ok" connection is made. The "bad" one points at a path that stays
  // absent, which makes its test fail at stat.
  fs::create_directories(dir_ / "share");
  seed({
      "INSERT INTO settings (key, value) VALUES ('encryption_key', '" + *key + "')",
      "INSERT INTO connections (id, name, protocol, base_path, password) VALUES "
      "('ok', 'docs', 'local', '" +
          (dir_ / "share").string() + "', '" + *sealed +
          "'), "
          "('bad', 'gone', 'local', '" +
          (dir_ / "missing").string() + "', '')",
  });

  auto ok = runBinary({"connections", "test", "ok"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "Testing connection \"docs\" (local)... OK\n");
  EXPECT_EQ(ok.err, "");

  // The failure is part of the command's normal output: the reason stands on standard output under
  // the FAILED line, and only the exit status tells a script about it.
  auto got = runBinary({"connections", "test", "bad"});
  EXPECT_EQ(got.status, 1);
  const std::string missing = (dir_ / "missing").string();
  EXPECT_EQ(got.out, "Testing connection \"gone\" (local)... FAILED\n  path \"" + missing +
                         "\": stat " + missing + ": no such file or directory\n");
  EXPECT_EQ(got.err, "");  // no error line, no usage, no log line
}

// Whether the text would reach a terminal as text only: valid UTF-8 and no control character
// but the line feed.
bool terminalSafe(const std::string& s) {
  // The bytes must be taken as unsigned. With a signed char every byte from 0x80 up would be
  // negative, count as below 0x20, and make any non-ASCII character fail. U+009B, the C1 form of
  // the escape sequence opener, is valid UTF-8 and passes this loop, so it is searched for
  // separately as its two bytes C2 9B.
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\n') || c == 0x7f) return false;
  }
  return base::validUtf8(s) && s.find("\xc2\x9b") == std::string::npos;
}

// What one replaced character or byte looks like in the output.
const std::string kR = "\uFFFD";

// Stored names and error texts with escapes (title, clear screen, colour, a C1 CSI) and bytes
// that are no UTF-8: every listing prints them as U+FFFD.
TEST_F(Subcommands, StoredTextsReachTheTerminalAsText) {
  seed({
      "INSERT INTO connections (id, name, protocol, host, base_path, enabled) VALUES "
      "('c1c1c1c1-x', char(27) || ']0;pwned' || char(7) || 'docs' || char(255), 'sftp', "
      "char(27) || '[2J' || 'files.example', '/srv', 1)",
      "INSERT INTO transfer_pairs (id, name, src_protocol, src_path, dst_protocol, dst_path) "
      "VALUES ('p1', char(27) || '[31mNightly' || char(155) || 'x', 'local', '/a', "
      "'local', '/b')",
      "INSERT INTO jobs (id, pair_id, state, error_code, error_message, started_at, created_at) "
      "VALUES ('aaaaaaaa-0000-0000-0000-000000000001', 'p1', 'FAILED', 'X' || char(8), "
      "'530 ' || char(27) || ']0;pwned' || char(7) || ' gone' || char(13) || CAST(X'FF' AS TEXT), "
      "'2026-01-02 03:04:05', '2026-01-02 03:04:00')",
      "INSERT INTO workflows (id, name, enabled, created_at) VALUES "
      "('w1aaaaaa-1', 'Daily' || char(127) || char(27) || '[2J', 1, '2026-02-03 04:05:06')",
  });
  // SQLite's char() writes code points as UTF-8: an invalid byte comes from a blob.
  seed({"UPDATE connections SET name = CAST(X'1B5D303B70776E656407646F6373FF' AS TEXT)"});
  struct Case {
    std::vector<std::string> args;
    std::string shown;
  };
  // Fragments to be found somewhere in the output. Each control character or bad byte becomes
  // exactly one U+FFFD and the printable rest of the sequence stays: the carriage return and the
  // invalid byte after " gone" give two in a row. The blanks after the names also check that a
  // replacement counts as one column.
  const Case cases[] = {
      {{"connections", "list"},
       kR + "]0;pwned" + kR + "docs" + kR + "  sftp      " + kR + "[2Jfiles.example"},
      {{"jobs", "list"}, kR + "[31mNightly" + kR + "x  FAILED"},
      {{"logs", "search"}, kR + "[31mNightly" + kR + "x  FAILED"},
      {{"logs", "search", "--status", "FAILED"}, kR + "[31mNightly" + kR + "x  FAILED"},
      {{"jobs", "status", "aaaaaaaa-0000-0000-0000-000000000001"},
       "Error:     530 " + kR + "]0;pwned" + kR + " gone" + kR + kR + "\nCode:      X" + kR + "\n"},
      {{"workflows", "list"}, "Daily" + kR + kR + "[2J  yes"},
  };
  for (const auto& c : cases) {
    auto got = run(c.args);
    EXPECT_EQ(got.status, 0) << c.args[0] << " " << c.args[1] << got.err;
    EXPECT_TRUE(terminalSafe(got.out)) << base::quote(got.out);
    EXPECT_NE(got.out.find(c.shown), std::string::npos) << base::quote(got.out);
  }
  // What the command line itself gives back is shown as text too.
  auto got = run({"logs", "search", "--status", "\x1b[2J"});
  EXPECT_EQ(got.out, "No " + kR + "[2J jobs found.\n");
}

// A stand-in FTP server whose refusal carries escapes and a byte that is no UTF-8.
class HostileFTP {
 public:
  // The thread starts in the body, when listener_ is already built, since serve uses it at once.
  // The kernel queues a client that connects before accept is reached.
  HostileFTP() : listener_(varnel::testing::listenLoopback(1)) {
    thread_ = std::jthread([this] { serve(); });
  }
  ~HostileFTP() {
    // Assigning an empty jthread joins the running one. That must come before the close, or serve
    // could still be polling a descriptor that is gone or has been reused. serve does not watch
    // for a stop request; its time limits are what end the wait.
    thread_ = {};
    if (listener_.fd >= 0) ::close(listener_.fd);
  }
  int port() const { return listener_.port; }

 private:
  // Serves a single client and then ends. The replies follow a fixed order, whatever the client
  // sends: a greeting, 331 after the first line, 530 after the second. The last read waits for
  // another line or for the client to hang up, so that the connection is not closed right behind
  // the refusal.
  void serve() {
    pollfd p{listener_.fd, POLLIN, 0};
    // Waits at most 20 seconds, so a command that never connects cannot block the destructor for
    // good.
    if (::poll(&p, 1, 20000) <= 0) return;
    int fd = ::accept(listener_.fd, nullptr, nullptr);
    if (fd < 0) return;
    say(fd, "220 ready\r\n");
    if (readLine(fd)) say(fd, "331 password\r\n");
    if (readLine(fd)) say(fd, "530 \x1b]0;pwned\x07 \x1b[2J \x1b[31mgo away \xff\r\n");
    (void)readLine(fd);
    ::close(fd);
  }
  // MSG_NOSIGNAL keeps a client that has already hung up from ending the test program with
  // SIGPIPE.
  static void say(int fd, std::string_view text) {
    (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  }
  // Reads up to the next line feed and throws the text away; the result only tells whether a full
  // line came. The 20 seconds apply to each byte. A time-out, a closed connection and an error all
  // give false.
  static bool readLine(int fd) {
    char c = 0;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0 || ::recv(fd, &c, 1, 0) != 1) return false;
      if (c == '\n') return true;
    }
  }
  varnel::testing::LoopbackListener listener_;
  std::jthread thread_;
};

TEST_F(Subcommands, ConnectionTestPrintsAPeersReplyAsText) {
  HostileFTP peer;
  // The port is known only once the peer is listening, so the peer has to be made before the row.
  seed(
      {"INSERT INTO connections (id, name, protocol, host, port, username, base_path) VALUES "
       "('f', 'hostile', 'ftp', '127.0.0.1', " +
       std::to_string(peer.port()) + ", 'u', '/')"});
  auto got = runBinary({"connections", "test", "f"});
  EXPECT_EQ(got.status, 1);
  EXPECT_TRUE(terminalSafe(got.out)) << base::quote(got.out);
  // Only the beginning is compared, up to the U+FFFD that replaces the byte 0xFF; what follows it
  // is left open.
  EXPECT_TRUE(
      got.out.starts_with("Testing connection \"hostile\" (ftp)... FAILED\n  ftp login: "
                          "530 " +
                          kR + "]0;pwned" + kR + " " + kR + "[2J " + kR + "[31mgo away " + kR))
      << base::quote(got.out);
  EXPECT_EQ(got.err, "");
}

// Keeps the endpoint each connection test hands it.
class RecordingHandler : public protocol::testing::FakeHandler {
 public:
  // The name must equal the protocol column of the seeded connections, as that is how the registry
  // finds the handler.
  RecordingHandler() : FakeHandler("sftp") {}
  base::Status TestConnection(const base::Context& ctx, const protocol::Endpoint& ep) override {
    // Recorded before the fake answers, so the endpoint is kept whatever the result is.
    received.push_back(ep);
    return FakeHandler::TestConnection(ctx, ep);
  }
  std::vector<protocol::Endpoint> received;
};

TEST_F(Subcommands, ConnectionTestOpensTheStoredSecrets) {
  auto key = crypto::GenerateKey();
  ASSERT_TRUE(key);
  auto seal = [&](const std::string& plain) { return crypto::Encrypt(plain, *key).value(); };
  seed({
      "INSERT INTO settings (key, value) VALUES ('encryption_key', '" + *key + "')",
      "INSERT INTO connections (id, name, protocol, host, username, password, auth_method, "
      "ssh_key, ssh_passphrase) VALUES "
      "('sealed', 'vault', 'sftp', 'h', 'u', '" +
          seal("s3cret") + "', 'ssh_key', '" + seal("PEM") + "', '" + seal("pp") +
          "'), "
          // A secret that does not open is left empty; the test still runs.
          "('plain', 'plain', 'sftp', 'h', 'u', 'not-sealed', '', '', '')",
  });
  auto recorder = std::make_shared<RecordingHandler>();
  // Replaces the way the command gets its registry. This works only inside the process, so the
  // test uses run and not runBinary. Each call builds a new registry around the same recorder,
  // which collects the endpoints of both commands in one vector.
  setConnectionsRegistry([recorder](const std::string&) {
    auto registry = std::make_shared<protocol::Registry>();
    registry->Register(recorder);
    return registry;
  });
  for (const char* id : {"sealed", "plain"}) {
    auto got = run({"connections", "test", id});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, fmt::format("Testing connection \"{}\" (sftp)... OK\n",
                                   std::string(id) == "sealed" ? "vault" : "plain"));
  }
  // The replacement outlives this test object, so it is cleared before the first ASSERT that could
  // leave the function; otherwise later tests would get the recorder.
  setConnectionsRegistry({});
  // Has to be an ASSERT, because the lines below index into the vector. The entries stand in the
  // order of the loop: "sealed" first, then "plain".
  ASSERT_EQ(recorder->received.size(), 2u);
  const auto& sealed = recorder->received[0];
  EXPECT_EQ(sealed.Pass, "s3cret");
  EXPECT_EQ(sealed.SSHKey, "PEM");
  EXPECT_EQ(sealed.SSHPassphrase, "pp");
  EXPECT_EQ(sealed.AuthMethod, "ssh_key");
  EXPECT_EQ(sealed.User, "u");
  EXPECT_EQ(recorder->received[1].Pass, "");
}

}  // namespace
}  // namespace varnel::cli
