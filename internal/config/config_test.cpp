/*
 * Runs Load against real files, folders and environment variables and checks the values, error
 * texts and folders that come out, then checks the version texts. The fixture points the data
 * folder and the working folder into a scratch tree, so that the search finds just the files a
 * test writes. Working folder and environment belong to the whole process, so these tests cannot
 * run in parallel threads. Tests that loop over a table clear or overwrite what the row before
 * left behind, since a leftover file or variable would change the next result.
 */
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/config/config.hpp"

// The C library's null-terminated array of "NAME=value" strings. The declaration must stay at
// global scope: inside the namespace it would name a different variable and fail to link.
extern char** environ;

namespace varnel::config {
namespace {

namespace fs = std::filesystem;

// Every test runs in a fresh working folder with its own data folder and no VARNEL_* variable.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the change of folder, because TearDown has to go back there.
    oldCwd_ = fs::current_path();
    // The process id keeps test processes running side by side out of each other's folders.
    root_ = fs::temp_directory_path() / ("config_test_" + std::to_string(::getpid()));
    // A crashed run with the same process id may have left files here.
    fs::remove_all(root_);
    fs::create_directories(root_ / "work");
    fs::current_path(root_ / "work");
    ::umask(022);
    ::unsetenv("LOCALAPPDATA");
    ::unsetenv("APPDATA");
    ::setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    clearVarnelEnv();
    // Where DataDir() must point once XDG_DATA_HOME is set. The folder is not made here, so tests
    // can check whether Load makes it.
    data_ = root_ / "xdg" / "VarnelHandler";
  }
  void TearDown() override {
    clearVarnelEnv();
    // Leaves the scratch tree before deleting it. Otherwise the process would stand in a deleted
    // folder and the next SetUp's current_path() would throw.
    fs::current_path(oldCwd_);
    fs::remove_all(root_);
  }

  // Works in two passes: unsetenv shifts the entries of environ, so removing while walking the
  // array could skip some.
  static void clearVarnelEnv() {
    std::vector<std::string> names;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      // Keeps the part before '=': "VARNEL_SERVER_PORT=9100" gives "VARNEL_SERVER_PORT".
      if (entry.starts_with("VARNEL_")) names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& n : names)
      ::unsetenv(n.c_str());
  }

  static void write(const fs::path& path, const std::string& text) {
    // A bare "varnel.toml" has no parent, and there is no folder to make for it.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the text is in the file before a
    // following Load reads it.
    std::ofstream(path) << text;
  }

  fs::path oldCwd_;
  fs::path root_;
  fs::path data_;
};

// With no file and no variables, what Load returns is exactly what setDefaults filled in.
TEST_F(ConfigTest, DefaultsLieInTheDataFolderWhichLoadCreates) {
  EXPECT_EQ(DataDir(), data_.string());
  auto cfg = Load("");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Server.Host, "127.0.0.1");
  EXPECT_EQ(cfg->Server.Port, 8443);
  EXPECT_TRUE(cfg->Server.TLS);
  EXPECT_EQ(cfg->Server.CertFile, (data_ / "tls/cert.pem").string());
  EXPECT_EQ(cfg->Server.KeyFile, (data_ / "tls/key.pem").string());
  EXPECT_EQ(cfg->Database.Path, (data_ / "varnel.db").string());
  EXPECT_EQ(cfg->Transfer.TempDir, (data_ / "tmp").string());
  EXPECT_EQ(cfg->Logging.Level, "info");
  EXPECT_EQ(cfg->Security.SessionLifetime, "24h");
  EXPECT_EQ(cfg->Transfer.PriorityRatio, 80);
  // The database's folder is the data folder itself and temp_dir is "tmp" below it; these are the
  // two that ensureDirectories makes.
  for (const auto& dir : {data_, data_ / "tmp"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    // 0777 cuts off the file type bits. The umask of 022 from SetUp takes nothing from 0700, so
    // the owner-only mode must arrive whole.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  // The certificate paths are only named in the result; Load makes no folder for them.
  EXPECT_FALSE(fs::exists(data_ / "tls"));
}

TEST_F(ConfigTest, EnvironmentBeatsFileBeatsDefault) {
  struct Case {
    std::string file;  // "" = no file
    std::vector<std::pair<std::string, std::string>> env;
    int port;
    bool tls;
  };
  // An empty variable counts as unset: port 9000 in the file stays 9000 with
  // VARNEL_SERVER_PORT="", while "9100" replaces it. The last two rows show that a variable can
  // turn a boolean either way.
  const Case cases[] = {
      {"", {}, 8443, true},
      {"[server]\nport = 9000\n", {}, 9000, true},
      {"[server]\nport = 9000\n", {{"VARNEL_SERVER_PORT", "9100"}}, 9100, true},
      {"[server]\nport = 9000\n", {{"VARNEL_SERVER_PORT", ""}}, 9000, true},
      {"", {{"VARNEL_SERVER_PORT", ""}}, 8443, true},
      {"", {{"VARNEL_SERVER_PORT", "9200"}}, 9200, true},
      {"[server]\ntls = true\n", {{"VARNEL_SERVER_TLS", "false"}}, 8443, false},
      {"[server]\ntls = false\n", {{"VARNEL_SERVER_TLS", "1"}}, 8443, true},
  };
  for (const auto& c : cases) {
    // Without this, the 9100 set for one row would still win in the next.
    clearVarnelEnv();
    for (const auto& [k, v] : c.env)
      ::setenv(k.c_str(), v.c_str(), 1);
    // Left empty, the path makes Load search, which finds nothing here and keeps the defaults.
    std::string path;
    if (!c.file.empty()) {
      // Lies outside the searched folders, so it is read only because its path is passed.
      path = (root_ / "named.toml").string();
      write(path, c.file);
    }
    auto cfg = Load(path);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->Server.Port, c.port) << c.file;
    EXPECT_EQ(cfg->Server.TLS, c.tls) << c.file;
  }
}

TEST_F(ConfigTest, KeysWithoutDefaultTakeTheEnvironmentOnlyWhenTheFileNamesThem) {
  ::setenv("VARNEL_NOTIFY_SMTP_HOST", "env.example", 1);
  ::setenv("VARNEL_NOTIFY_SMTP_USER", "env-user", 1);
  // Names smtp_host but not smtp_user, which is the whole difference between the two keys here.
  write("varnel.toml", "[notify]\nsmtp_host = \"file.example\"\n");
  auto cfg = Load("");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Notify.SMTPHost, "env.example");
  // The variable is set, yet decode looks at it only for keys that have a default or stand in the
  // file.
  EXPECT_EQ(cfg->Notify.SMTPUser, "");
}

TEST_F(ConfigTest, SearchOrderIsWorkingFolderThenConfigsThenDataFolder) {
  struct Case {
    std::vector<fs::path> files;
    int want;
  };
  // Each file sets a port that names its place.
  auto portOf = [this](const fs::path& p) {
    if (p == "varnel.toml") return 1001;
    if (p == "configs/varnel.toml") return 1002;
    return 1003;
  };
  // The first two are relative to the scratch working folder, the third is absolute.
  const fs::path cwd = "varnel.toml", configs = "configs/varnel.toml", data = data_ / "varnel.toml";
  // Each row drops the place searched first in the row before, so the next one must win; with no
  // file left the default 8443 remains.
  const Case cases[] = {
      {{cwd, configs, data}, 1001},
      {{configs, data}, 1002},
      {{data}, 1003},
      {{}, 8443},
  };
  for (const auto& c : cases) {
    // Removing a file that is not there just returns false, so the first row needs no special
    // case. Empty folders left over do no harm, since the search looks for the file.
    fs::remove(cwd);
    fs::remove(configs);
    fs::remove(data);
    for (const auto& f : c.files) {
      write(f, "[server]\nport = " + std::to_string(portOf(f)) + "\n");
    }
    auto cfg = Load("");
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->Server.Port, c.want);
  }
}

TEST_F(ConfigTest, ValuesConvertLikeALenientDecoder) {
  // Section and key names match in any letter case, and names outside the key table, such as foo
  // and [extra], are ignored without an error.
  write("varnel.toml",
        "[Server]\nPort = \"9001\"\ntls = \"f\"\nfoo = 1\n"
        "[logging]\nlevel = 2\npretty = 1\n"
        "[security]\nargon2_memory_kb = 1024.0\nargon2_threads = \"8\"\n"
        "[transfer]\nconflict_policy = true\ntemp_dir = \"\"\nmax_bandwidth_mbps = 3000000000\n"
        "[extra]\nx = [1, 2]\n");
  auto cfg = Load("");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Server.Port, 9001);
  EXPECT_FALSE(cfg->Server.TLS);
  // The TOML integer 2 becomes the text "2"; level names are not checked at this stage.
  EXPECT_EQ(cfg->Logging.Level, "2");
  EXPECT_TRUE(cfg->Logging.Pretty);
  // A float goes through a 64-bit integer, so 1024.0 arrives as 1024.
  EXPECT_EQ(cfg->Security.Argon2Memory, 1024u);
  EXPECT_EQ(cfg->Security.Argon2Threads, 8);
  // A boolean becomes "1" or "0" in a text field, not "true" or "false".
  EXPECT_EQ(cfg->Transfer.ConflictPolicy, "1");
  // An empty string in the file is a value and replaces the default path, unlike an empty
  // environment variable.
  EXPECT_EQ(cfg->Transfer.TempDir, "");
  // Beyond a 32-bit int, but this field has 64 bits; the same number is refused for server.port.
  EXPECT_EQ(cfg->Transfer.MaxBandwidthMBps, 3000000000);
}

// Up to ten years loads; text that is no duration is the server's to replace with 24 hours,
// a number too long for the clock among it.
TEST_F(ConfigTest, SessionLifetimesTheClockHoldsLoad) {
  // 87600h is 24 * 365 * 10 hours, exactly the limit, which is still allowed. 18446744073709551620
  // is 2^64 + 4, too large even for an unsigned 64-bit number.
  for (const char* lifetime : {"87600h", "90m", "soon", "9999999999h", "18446744073709551620h"}) {
    ::setenv("VARNEL_SECURITY_SESSION_LIFETIME", lifetime, 1);
    auto cfg = Load("");
    ASSERT_TRUE(cfg) << lifetime << ": " << cfg.error().message();
    // Load checks the lifetime but hands on the text unchanged.
    EXPECT_EQ(cfg->Security.SessionLifetime, lifetime);
  }
}

TEST_F(ConfigTest, ReadingAndParsingErrors) {
  const auto missing = (root_ / "missing.toml").string();
  const auto broken = (root_ / "broken.toml").string();
  const auto blocker = (root_ / "blocker").string();
  // The third line ends after "host = ", seven characters, so the missing value is reported at
  // column 8.
  write(broken, "[server]\nport = 8443\nhost = \n");
  // A plain file where a folder is needed makes mkdir fail whatever rights the test runs with.
  write(blocker, "a file, not a folder");
  struct Case {
    std::string path;
    std::string file;  // written to ./varnel.toml when not empty
    std::pair<std::string, std::string> env;
    std::string want;  // whole message, or its beginning when it ends in "..."
  };
  // The rows follow Load's stages: reading, converting, the lifetime limit, then the folders. 300
  // is over the 255 of an 8-bit field and 3000000000 over the 2147483647 of an int. 2562047h is
  // the most whole hours that signed 64-bit nanoseconds hold, so it is a readable duration refused
  // only by the limit; 87600h1s is one second over it.
  const Case cases[] = {
      {missing, "", {}, "reading config: open " + missing + ": no such file or directory"},
      {broken, "", {}, "reading config: toml: line 3, column 8: ..."},
      {"", "[server\n", {}, "reading config: toml: line 1, ..."},
      {"",
       "",
       {"VARNEL_SERVER_PORT", "abc"},
       "parsing config: cannot parse server.port value \"abc\" as integer"},
      {"",
       "[server]\nport = \"80x\"\n",
       {},
       "parsing config: cannot parse server.port value \"80x\" as integer"},
      {"",
       "[server]\ntls = [true]\n",
       {},
       "parsing config: cannot parse server.tls value of type array as boolean"},
      {"",
       "[security]\nargon2_threads = 300\n",
       {},
       "parsing config: cannot parse security.argon2_threads value 300 as unsigned integer: "
       "value out of range"},
      {"",
       "[server]\nport = 3000000000\n",
       {},
       "parsing config: cannot parse server.port value 3000000000 as integer: value out of "
       "range"},
      // A lifetime the expiry time or the cookie could not hold.
      {"",
       "[security]\nsession_lifetime = \"2562047h\"\n",
       {},
       "parsing config: security.session_lifetime value \"2562047h\" is out of range: at most "
       "87600h"},
      {"",
       "",
       {"VARNEL_SECURITY_SESSION_LIFETIME", "87600h1s"},
       "parsing config: security.session_lifetime value \"87600h1s\" is out of range: at most "
       "87600h"},
      {"",
       "[server]\ntls = \"yes\"\n",
       {},
       "parsing config: cannot parse server.tls value \"yes\" as boolean"},
      {"",
       "[database]\npath = \"" + blocker + "/db/varnel.db\"\n",
       {},
       "creating directories: creating " + blocker + "/db: mkdir " + blocker + ": not a directory"},
  };
  for (const auto& c : cases) {
    clearVarnelEnv();
    // A row without a file must not pick up the one written for the row before.
    fs::remove("varnel.toml");
    if (!c.file.empty()) write("varnel.toml", c.file);
    if (!c.env.first.empty()) ::setenv(c.env.first.c_str(), c.env.second.c_str(), 1);
    auto cfg = Load(c.path);
    // Must stop the test here, because error() may not be called on a result that holds a value.
    ASSERT_FALSE(cfg) << c.want;
    const auto& got = cfg.error().message();
    if (c.want.ends_with("...")) {
      // Compares the beginning without the three dots, since the rest is the TOML library's own
      // wording.
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 3))) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST_F(ConfigTest, OnlyTheNamedFoldersAreCreated) {
  struct Case {
    std::string dbPath;
    std::string tempDir;
    std::vector<std::string> made;  // relative to the working folder
  };
  // A bare file name and a temp_dir of "" or "." need no folder; "t/tmp" needs its parent too, so
  // two are listed.
  const Case cases[] = {
      {"varnel.db", "", {}},
      {"varnel.db", ".", {}},
      {"sub/x.db", "", {"sub"}},
      {"varnel.db", "t/tmp", {"t", "t/tmp"}},
  };
  for (const auto& c : cases) {
    fs::remove_all("sub");
    fs::remove_all("t");
    // Both keys are named, so neither default path in the data folder is left to be created.
    write("varnel.toml", "[database]\npath = \"" + c.dbPath + "\"\n[transfer]\ntemp_dir = \"" +
                             c.tempDir + "\"\n");
    auto cfg = Load("");
    ASSERT_TRUE(cfg) << cfg.error().message();
    std::vector<std::string> made;
    for (const auto& e : fs::recursive_directory_iterator(".")) {
      // Skips varnel.toml itself and turns "./t/tmp" into "t/tmp" for the comparison.
      if (e.is_directory()) made.push_back(fs::relative(e.path(), ".").string());
    }
    // Directory iteration has no fixed order.
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, c.made) << c.dbPath;
    EXPECT_FALSE(fs::exists(data_)) << "the data folder is made only when named";
  }
}

TEST(Version, Texts) {
  // Built from the same constants, so it holds for any commit and build time; the version number
  // alone is pinned, and a new version must change it below.
  EXPECT_EQ(VersionString(),
            std::string(Version) + " (commit: " + Commit + ", built: " + BuildTime + ")");
  EXPECT_EQ(std::string(Version), "1.2.0");

  ::testing::internal::CaptureStdout();
  PrintVersion();
  // Taking the text also ends the capture, so failure messages below reach the terminal again.
  std::istringstream out(::testing::internal::GetCapturedStdout());
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);)
    lines.push_back(line);
  // Stops the test on a wrong count, because the checks below index up to lines[5].
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "Varnel Handler");
  EXPECT_EQ(lines[1], std::string("  Version:  ") + Version);
  EXPECT_EQ(lines[2], std::string("  Commit:   ") + Commit);
  EXPECT_EQ(lines[3], std::string("  Built:    ") + BuildTime);
  EXPECT_EQ(lines[4], "  Compiler: " + ToolchainVersion());
  EXPECT_FALSE(ToolchainVersion().empty());
#if defined(__linux__) && defined(__x86_64__)
  // Checked on this platform alone, as other systems and processors print other names.
  EXPECT_EQ(lines[5], "  OS/Arch:  linux/amd64");
#endif
  // Every value starts at column 13.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // In "  Version:  1.2.0" the colon has index 9 and two spaces follow, so the value starts at
    // index 12, which is column 13.
    EXPECT_EQ(lines[i].find_first_not_of(' ', lines[i].find(':') + 1), 12u) << lines[i];
  }
}

}  // namespace
}  // namespace varnel::config
