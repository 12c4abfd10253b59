/*
 * Checks the command line from the outside: argument lists go in, and exit status, standard output
 * and standard error are compared with exact text. The first tests use the real command tree, the
 * later ones a small tree of their own that records what its run function and flags received.
 * Parse state stays in a tree, so nearly all the checks build a new one for each command line.
 * Many expected texts are literal, so a change of wording or column width in the help has to be
 * made here too.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/varnel/cli.hpp"
#include "internal/config/config.hpp"

namespace varnel::cli {
namespace {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs one command line in this process with both output streams captured. A command that ends the
// process itself, as a failed connection test does, would take the test program with it and cannot
// be run this way.
Outcome run(Root& root, std::vector<std::string> args) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int status = root.execute(std::move(args));
  auto out = ::testing::internal::GetCapturedStdout();
  auto err = ::testing::internal::GetCapturedStderr();
  return {status, out, err};
}

TEST(VarnelRoot, VersionFlagAndCommand) {
  for (const char* flag : {"-v", "--version"}) {
    auto root = newRootCommand();
    auto got = run(*root, {flag});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "varnel version " + config::VersionString() + "\n");
  }
  auto root = newRootCommand();
  // The version command accepts surplus arguments and ignores them.
  auto got = run(*root, {"version", "ignored", "args"});
  EXPECT_EQ(got.status, 0);
  // Only the beginning is compared, so the lines after the version are free to vary. The number is
  // a literal and has to follow a change of version.
  EXPECT_TRUE(got.out.starts_with("Varnel Handler\n  Version:  1.2.0\n")) << got.out;
  EXPECT_EQ(got.err, "");
}

TEST(VarnelRoot, HelpShowsTheLongTextAndCommands) {
  auto root = newRootCommand();
  // No arguments at all is not an error: it prints the same help as --help and help, with status
  // 0.
  auto got = run(*root, {});
  EXPECT_EQ(got.status, 0);
  EXPECT_TRUE(
      got.out.starts_with("Varnel Handler transfers files between locations with\n"
                          "verification, scheduling, and detailed reporting.\n\n"
                          "Usage:\n  varnel [command]\n\nAvailable Commands:\n"))
      << got.out;
  EXPECT_NE(got.out.find("\n  version     Print version information\n"), std::string::npos);
  EXPECT_NE(got.out.find("\n  -v, --version   version for varnel\n"), std::string::npos);
  EXPECT_EQ(run(*newRootCommand(), {"--help"}).out, got.out);
  EXPECT_EQ(run(*newRootCommand(), {"help"}).out, got.out);
}

// A small tree of the kinds the real commands use. CLI11 keeps parse state, so each command
// line gets a fresh tree.
struct Tool {
  // The options and the run lambda hold addresses inside this object, so a Tool must stay where it
  // was built and not be copied or moved.
  Tool() : root("tool", "A tool", "") {
    auto& conn = root.command().add("conn", "Manage connections");
    conn.app().add_option("-c,--config", config, "Path to config file");
    // Makes the flags of conn valid for its sub-commands as well, which is why test accepts -c and
    // lists it under "Global Flags".
    conn.persistentFlags();
    conn.add(
        "test [id]", "Test a connection",
        [this](const Args& args) -> base::Status {
          // Recorded before the check for "bad", so the arguments are kept even when the run
          // fails.
          got = args;
          // Gives the table a run function that fails: its message must come out after "Error: "
          // and before the usage.
          if (args.at(0) == "bad") return base::fail("connection \"bad\" not found");
          return {};
        },
        1);
    auto& list =
        root.command().add("list", "List things", [](const Args&) -> base::Status { return {}; });
    list.app().add_option("-n,--limit", limit, "Number of items");
  }
  Root root;
  std::string config;
  std::int64_t limit = 20;
  Args got;
};

// Follows the error for a wrong call of conn test, and follows the description in its --help
// output.
const std::string kTestUsage =
    "Usage:\n"
    "  tool conn test [id] [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for test\n"
    "\n"
    "Global Flags:\n"
    "  -c, --config string   Path to config file\n";

// The flags column is as wide as its longest entry, here "-c, --config string", so the help flag
// is padded to match.
const std::string kConnHelp =
    "Manage connections\n"
    "\n"
    "Usage:\n"
    "  tool conn [command]\n"
    "\n"
    "Available Commands:\n"
    "  test        Test a connection\n"
    "\n"
    "Flags:\n"
    "  -c, --config string   Path to config file\n"
    "  -h, --help            help for conn\n"
    "\n"
    "Use \"tool conn [command] --help\" for more information about a command.\n";

// The default of 20 shown here comes from the initial value of Tool::limit.
const std::string kListHelp =
    "List things\n"
    "\n"
    "Usage:\n"
    "  tool list [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help        help for list\n"
    "  -n, --limit int   Number of items (default 20)\n";

TEST(CommandTree, OutcomesOfCommandLines) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;  // exact, or its beginning when it ends in "..."
  };
  // A group such as conn has no run function and answers a stray word with its help and status 0,
  // whereas an unknown word at the root is an error. Completion offers nothing after "list -n",
  // where a value is due, nor after "--", where a dash no longer starts a flag.
  const Case cases[] = {
      {{"conn"}, 0, kConnHelp, ""},
      {{"help", "conn"}, 0, kConnHelp, ""},
      {{"conn", "--help"}, 0, kConnHelp, ""},
      {{"help", "conn", "nothing"}, 0, kConnHelp, ""},
      {{"conn", "stray"}, 0, kConnHelp, ""},
      {{"list", "-h"}, 0, kListHelp, ""},
      {{"conn", "test", "--help"}, 0, "Test a connection\n\n" + kTestUsage, ""},
      {{"conn", "test"}, 1, "", "Error: accepts 1 arg(s), received 0\n" + kTestUsage},
      {{"conn", "test", "a", "b"}, 1, "", "Error: accepts 1 arg(s), received 2\n" + kTestUsage},
      {{"conn", "test", "bad"}, 1, "", "Error: connection \"bad\" not found\n" + kTestUsage},
      {{"conn", "test", "ok", "-c", "x.toml"}, 0, "", ""},
      {{"list", "any", "args"}, 0, "", ""},
      {{"bogus"},
       1,
       "",
       "Error: unknown command \"bogus\" for \"tool\"\nRun 'tool --help' for usage.\n"},
      {{"list", "--bogus=1"},
       1,
       "",
       "Error: unknown flag: --bogus\nUsage:\n  tool list [flags]..."},
      {{"list", "-x"}, 1, "", "Error: unknown shorthand flag: 'x' in -x\nUsage:..."},
      {{"list", "-n", "abc"},
       1,
       "",
       "Error: invalid argument \"abc\" for \"-n, --limit\" flag: invalid syntax\nUsage:\n  tool "
       "list [flags]..."},
      {{"list", "--limit=99999999999999999999"},
       1,
       "",
       "Error: invalid argument \"99999999999999999999\" for \"-n, --limit\" flag: value out of "
       "range\nUsage:..."},
      {{"list", "-n"}, 1, "", "Error: flag needs an argument: 'n' in -n\nUsage:\n  tool list..."},
      {{"list", "--limit"}, 1, "", "Error: flag needs an argument: --limit\nUsage:..."},
      {{"conn", "test", "-c"}, 1, "", "Error: flag needs an argument: 'c' in -c\n" + kTestUsage},
      {{"conn", "test", "--", "a", "b"},
       1,
       "",
       "Error: accepts 1 arg(s), received 2\n" + kTestUsage},
      {{"__complete", "co"},
       0,
       "completion\tGenerate the autocompletion script for the specified "
       "shell\nconn\tManage connections\n",
       ""},
      {{"__complete", "conn", "test", "-"},
       0,
       "--help\thelp for test\n-h\thelp for test\n"
       "--config\tPath to config file\n-c\tPath to config file\n",
       ""},
      {{"__complete", "list", "-n", ""}, 0, "", ""},
      {{"__complete", "list", "--", "-"}, 0, "", ""},
      {{"completion", "bash"}, 0, "# bash completion for tool\n_tool_complete() {...", ""},
      {{"help", "nope"}, 0, "", "Unknown help topic [`nope`]\nUsage:\n  tool [command]..."},
  };
  for (const auto& c : cases) {
    // The joined command line labels a failure, since the rows share the same few assertions.
    std::string line;
    for (const auto& a : c.args)
      line += a + " ";
    Tool tool;
    auto got = run(tool.root, c.args);
    EXPECT_EQ(got.status, c.status) << line;
    if (c.out.ends_with("...")) {
      // Drops the three dots and compares the rest as a prefix: "Usage:..." accepts whatever
      // follows "Usage:".
      EXPECT_TRUE(got.out.starts_with(c.out.substr(0, c.out.size() - 3))) << line << got.out;
    } else {
      EXPECT_EQ(got.out, c.out) << line;
    }
    if (c.err.ends_with("...")) {
      EXPECT_TRUE(got.err.starts_with(c.err.substr(0, c.err.size() - 3))) << line << got.err;
    } else {
      EXPECT_EQ(got.err, c.err) << line;
    }
  }
}

// A flag given twice takes its last value, and "--flag=" the empty one, as command lines
// usually read them.
TEST(CommandTree, FlagsTakeTheLastValueAndTheEmptyOne) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    std::int64_t limit;
    Args got;
  };
  // The last value wins across both spellings: "-n 5 --limit 2 --limit=4" gives 4. It also wins
  // across positions, so a -c after the sub-command overrides one given before the group's name.
  // Only the first "=" separates flag from value, so "--config=a=b" yields "a=b".
  const Case cases[] = {
      {{"list", "-n", "3", "-n", "1"}, "", 1, {}},
      {{"list", "--limit=3", "-n", "7"}, "", 7, {}},
      {{"list", "-n", "5", "--limit", "2", "--limit=4"}, "", 4, {}},
      {{"conn", "test", "x", "--config="}, "", 20, {"x"}},
      {{"conn", "test", "--config=", "x"}, "", 20, {"x"}},
      {{"conn", "--config=", "test", "x"}, "", 20, {"x"}},
      {{"conn", "-c", "a.toml", "test", "x", "--config="}, "", 20, {"x"}},
      {{"conn", "--config=", "test", "x", "-c", "b.toml"}, "b.toml", 20, {"x"}},
      {{"conn", "test", "--config=a=b", "x"}, "a=b", 20, {"x"}},
      // The shorthand with "=", as the long form takes it.
      {{"list", "-n=3"}, "", 3, {}},
      {{"list", "-n=-1", "ignored"}, "", -1, {}},
      {{"conn", "test", "-c=a.toml", "x"}, "a.toml", 20, {"x"}},
      {{"conn", "test", "x", "-c="}, "", 20, {"x"}},
      // A group's flag before the group's name.
      {{"--config", "a.toml", "conn", "test", "x"}, "a.toml", 20, {"x"}},
      {{"-c", "a.toml", "conn", "test", "x"}, "a.toml", 20, {"x"}},
      {{"--config=a.toml", "conn", "test", "x", "-c", "b.toml"}, "b.toml", 20, {"x"}},
      {{"-c=a.toml", "conn", "-c", "b.toml", "test", "x"}, "b.toml", 20, {"x"}},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args)
      line += a + " ";
    Tool tool;
    // A marker that no row expects. Without it, an empty value that was written could not be told
    // from a flag that was never stored.
    tool.config = "unset";
    auto got = run(tool.root, c.args);
    EXPECT_EQ(got.status, 0) << line << got.err;
    EXPECT_EQ(got.err, "") << line;
    // Only the fields that belong to the command are compared; in the rows for list, the config
    // and got columns are placeholders.
    if (c.args.front() == "conn") {
      EXPECT_EQ(tool.config, c.config) << line;
      EXPECT_EQ(tool.got, c.got) << line;
    } else {
      EXPECT_EQ(tool.limit, c.limit) << line;
    }
  }
  // An empty number is no number, however it is spelt.
  for (const char* empty : {"--limit=", "-n="}) {
    Tool tool;
    // Unlike the text flag above, which takes an empty value, the integer flag rejects one and the
    // command does not run.
    auto got = run(tool.root, {"list", empty});
    EXPECT_EQ(got.status, 1);
    EXPECT_TRUE(got.err.starts_with(
        "Error: invalid argument \"\" for \"-n, --limit\" flag: invalid syntax\nUsage:"))
        << got.err;
  }
  // A flag of a command off the path stays unknown wherever it stands.
  for (const auto& args :
       {Args{"--limit", "3", "conn", "test", "x"}, Args{"conn", "--limit", "3", "test", "x"}}) {
    // The flag --limit belongs to list, so a path through conn must refuse it both before and
    // after the group's name.
    Tool tool;
    auto got = run(tool.root, args);
    EXPECT_EQ(got.status, 1);
    EXPECT_TRUE(got.err.starts_with("Error: unknown flag: --limit\nUsage:")) << got.err;
  }
}

TEST(CommandTree, RunGetsItsArgumentsAndInheritedFlags) {
  Tool tool;
  auto got = run(tool.root, {"conn", "test", "-c", "x.toml", "id-1"});
  EXPECT_EQ(got.status, 0) << got.err;
  // The flag and its value are taken out of the argument list, leaving the ID alone, although they
  // stand before it.
  EXPECT_EQ(tool.got, (Args{"id-1"}));
  EXPECT_EQ(tool.config, "x.toml");

  // After "--" everything is an argument, even what looks like a flag.
  for (const char* word : {"-x", "--help", "--config"}) {
    // A new tree for each word, so that got cannot hold the argument of the previous round.
    Tool again;
    auto after = run(again.root, {"conn", "test", "--", word});
    EXPECT_EQ(after.status, 0) << word << after.err;
    // With --help, this also shows that the command really ran instead of printing its help, which
    // would have given status 0 too.
    EXPECT_EQ(again.got, (Args{word}));
  }

  // Command names further on are arguments, not more commands.
  for (const char* word : {"conn", "list", "help"}) {
    Tool again;
    // Once test has been reached, a word equal to a command name counts as its one argument; were
    // it taken as a command, got would not contain it.
    EXPECT_EQ(run(again.root, {"conn", "test", word}).status, 0);
    EXPECT_EQ(again.got, (Args{word}));
  }
}

}  // namespace
}  // namespace varnel::cli
