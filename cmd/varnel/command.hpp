#pragma once

#include <functional>
#include <list>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "internal/base/error.hpp"

// A small command tree over CLI11 that reads and behaves like a conventional CLI: help and
// usage texts in the "Usage:\n  varnel [command]" form, "Error: ..." plus usage on failures,
// exit status 1 for every error.
namespace varnel::cli {

using Args = std::vector<std::string>;
using RunFn = std::function<base::Status(const Args& args)>;
inline constexpr int kAnyArgs = -1;
// The hidden command the completion scripts call: `<name> __complete <words...>` prints the
// candidates for the last word, one "candidate<TAB>description" per line.
inline constexpr std::string_view kCompleteCommand = "__complete";

class Command {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Made only by Root and add().
  Command(Key, CLI::App* app, Command* parent, std::string use, std::string shortText, RunFn run,
          int exactArgs);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // A sub-command. `use` is its name followed by argument hints ("test [id]"). Without a run
  // function the command only groups others and prints its help. With exactArgs >= 0 any
  // other argument count fails with "accepts %d arg(s), received %d"; otherwise arguments
  // are passed on (or ignored) as given.
  Command& add(std::string use, std::string shortText, RunFn run = {}, int exactArgs = kAnyArgs);
  Command& setLong(std::string text);
  // Flags added to this command so far also work on every command added below it later
  // (listed there as "Global Flags").
  Command& persistentFlags();

  // For adding flags: app().add_option("-n,--limit", limit, "Number of jobs to show").
  CLI::App& app() { return *app_; }
  const CLI::App& app() const { return *app_; }

  const std::string& name() const { return app_->get_name(); }
  const std::string& use() const { return use_; }
  const std::string& shortText() const { return short_; }
  const std::string& longText() const { return long_; }
  bool runnable() const { return static_cast<bool>(run_); }
  const Command* parent() const { return parent_; }
  const std::list<Command>& children() const { return children_; }
  // Space-separated names from the root ("varnel connections list").
  std::string path() const;
  // The flags that reach this command from its ancestors.
  std::vector<const CLI::Option*> inheritedFlags() const;
  // The flag of that name ("--limit", "-n") here or on an ancestor.
  const CLI::Option* findFlag(const std::string& name) const;
  // The same, or else the flag of that name on a command below this one.
  const CLI::Option* findFlagHereOrBelow(const std::string& name) const;

  // Help for `help [command]`, `--help` and groups called bare; usage for errors.
  std::string helpText() const;
  std::string usageText() const;

 private:
  friend class Root;
  Command* deepestParsed();
  Command* find(const Args& names, std::size_t& used);
  Command* child(std::string_view name);
  bool takesValue(const std::string& flag) const;
  int dispatch(const Args& afterDash);

  CLI::App* app_;
  Command* parent_;
  std::string use_;
  std::string short_;
  std::string long_;
  RunFn run_;
  int exactArgs_;
  Args args_;
  std::vector<const CLI::Option*> persistent_;
  std::list<Command> children_;  // stable addresses
};

// The root command, owning the CLI11 application.
class Root {
 public:
  Root(std::string name, std::string shortText, std::string longText);
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;
  Command& command() { return *root_; }
  // The flag -v/--version printing "<name> version <text>".
  void setVersion(std::string text);
  // Runs the framework on the arguments (without the program name) and gives the exit
  // status. Once per Root: CLI11 keeps what it parsed.
  int execute(std::vector<std::string> args);

 private:
  base::Status help(const Args& args);
  base::Status complete(const Args& words) const;
  void addCompletion();
  void settlePath(std::vector<std::string>& args);
  static std::size_t spellFlag(const Command& cmd, Args& args, std::size_t i);

  CLI::App app_;
  std::list<Command> holder_;
  Command* root_;
};

}  // namespace varnel::cli
