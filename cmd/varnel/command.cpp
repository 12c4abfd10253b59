#include "cmd/varnel/command.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "internal/base/strings.hpp"

namespace varnel::cli {

namespace {

// The message may carry a stored or a peer's text.
int fail(const Command& cmd, std::string_view message) {
  fmt::print(stderr, "Error: {}\n{}", base::terminalText(message), cmd.usageText());
  return 1;
}

std::string firstWord(std::string_view use) {
  return std::string(use.substr(0, use.find(' ')));
}

// "-n, --limit" or "--dev".
std::string flagNames(const CLI::Option& opt) {
  std::string out;
  for (const auto& s : opt.get_snames())
    out += "-" + s + ", ";
  for (const auto& l : opt.get_lnames())
    out += "--" + l + ", ";
  return out.substr(0, out.size() - 2);
}

// The flag's last spelling on the command line: "'n' in -n" for a short one.
std::string typedFlag(const CLI::Option& opt, const Args& typed) {
  for (auto it = typed.rbegin(); it != typed.rend(); ++it) {
    const auto& arg = *it;
    if (arg.size() == 2 && arg[0] == '-' && opt.check_sname(arg.substr(1)))
      return fmt::format("'{}' in {}", arg[1], arg);
  }
  return opt.get_lnames().empty() ? flagNames(opt) : "--" + opt.get_lnames().front();
}

std::string invalidValue(const CLI::Option& opt, std::string_view value, std::string_view why) {
  return fmt::format("invalid argument \"{}\" for \"{}\" flag: {}", value, flagNames(opt), why);
}

// CLI11's texts for a flag without its value or with one that does not convert, in the words
// of the rest of the command line; anything else keeps its text.
std::string flagError(const Command& cmd, const std::string& what, const Args& typed) {
  auto colon = what.find(": ");
  if (what.ends_with(" missing") && colon != std::string::npos) {
    if (const auto* opt = cmd.findFlag(what.substr(0, colon)))
      return "flag needs an argument: " + typedFlag(*opt, typed);
  }
  constexpr std::string_view kConvert = "Could not convert: ";
  if (what.starts_with(kConvert)) {
    auto rest = what.substr(kConvert.size());
    auto eq = rest.find(" = ");
    if (eq != std::string::npos) {
      if (const auto* opt = cmd.findFlag(rest.substr(0, eq)))
        return invalidValue(*opt, rest.substr(eq + 3), "invalid syntax");
    }
  }
  return what;
}

// CLI11 reads a 64-bit value too long for its type as the largest one, and an empty value
// ("--limit=") as a number; refuse both instead.
std::string badNumber(const Command& cmd) {
  for (const Command* c = &cmd; c; c = c->parent()) {
    for (const auto* opt : c->app().get_options()) {
      if (opt->get_type_name() != "INT" || opt->count() == 0) continue;
      for (const auto& value : opt->results()) {
        if (value.empty()) return invalidValue(*opt, value, "invalid syntax");
        std::int64_t n = 0;
        auto parsed = std::from_chars(value.data(), value.data() + value.size(), n);
        if (parsed.ec == std::errc::result_out_of_range)
          return invalidValue(*opt, value, "value out of range");
      }
    }
  }
  return {};
}

}  // namespace

Command::Command(Key, CLI::App* app, Command* parent, std::string use, std::string shortText,
                 RunFn run, int exactArgs)
    : app_(app),
      parent_(parent),
      use_(std::move(use)),
      short_(std::move(shortText)),
      run_(std::move(run)),
      exactArgs_(exactArgs) {
  // Unknown flags and words are reported by dispatch() in our own words.
  app_->allow_extras();
  app_->set_help_flag("-h,--help", "help for " + app_->get_name());
  if (run_) app_->add_option("args", args_);
}

Command& Command::add(std::string use, std::string shortText, RunFn run, int exactArgs) {
  auto* sub = app_->add_subcommand(firstWord(use), shortText);
  if (!inheritedFlags().empty() || !persistent_.empty()) sub->fallthrough();
  return children_.emplace_back(Key{}, sub, this, std::move(use), std::move(shortText),
                                std::move(run), exactArgs);
}

Command& Command::setLong(std::string text) {
  long_ = std::move(text);
  return *this;
}

Command& Command::persistentFlags() {
  for (const auto* opt : app_->get_options()) {
    if (opt->nonpositional() && opt != app_->get_help_ptr() &&
        std::ranges::find(persistent_, opt) == persistent_.end())
      persistent_.push_back(opt);
  }
  return *this;
}

std::string Command::path() const {
  return parent_ ? parent_->path() + " " + name() : name();
}

std::vector<const CLI::Option*> Command::inheritedFlags() const {
  std::vector<const CLI::Option*> flags;
  for (const Command* p = parent_; p; p = p->parent_) {
    flags.insert(flags.end(), p->persistent_.begin(), p->persistent_.end());
  }
  return flags;
}

Command* Command::deepestParsed() {
  Command* cmd = this;
  for (;;) {
    auto parsed = cmd->app_->get_subcommands();
    if (parsed.empty()) return cmd;
    auto child = std::ranges::find_if(cmd->children_,
                                      [&](const Command& c) { return c.app_ == parsed.front(); });
    if (child == cmd->children_.end()) return cmd;
    cmd = &*child;
  }
}

Command* Command::child(std::string_view name) {
  auto it = std::ranges::find_if(children_, [&](const Command& c) { return c.name() == name; });
  return it == children_.end() ? nullptr : &*it;
}

Command* Command::find(const Args& names, std::size_t& used) {
  Command* cmd = this;
  used = 0;
  for (const auto& name : names) {
    auto* next = cmd->child(name);
    if (!next) break;
    cmd = next;
    ++used;
  }
  return cmd;
}

const CLI::Option* Command::findFlag(const std::string& name) const {
  for (const Command* c = this; c; c = c->parent_) {
    if (const auto* opt = c->app_->get_option_no_throw(name)) return opt;
  }
  return nullptr;
}

const CLI::Option* Command::findFlagHereOrBelow(const std::string& name) const {
  if (const auto* opt = findFlag(name)) return opt;
  for (const auto& c : children_) {
    if (const auto* opt = c.findFlagHereOrBelow(name)) return opt;
  }
  return nullptr;
}

bool Command::takesValue(const std::string& flag) const {
  const auto* opt = findFlag(flag);
  return opt && opt->get_items_expected_max() > 0;
}

int Command::dispatch(const Args& afterDash) {
  if (run_) args_.insert(args_.end(), afterDash.begin(), afterDash.end());
  for (const Command* c = this; c; c = c->parent_) {
    auto extra = c->app_->remaining(false);
    if (extra.empty()) continue;
    const auto& first = extra.front();
    if (first.starts_with("--"))
      return fail(*this, "unknown flag: " + first.substr(0, first.find('=')));
    if (first.size() > 1 && first[0] == '-')
      return fail(*this, fmt::format("unknown shorthand flag: '{}' in {}", first[1], first));
    if (!c->parent_) {
      fmt::print(stderr, "Error: unknown command \"{}\" for \"{}\"\nRun '{} --help' for usage.\n",
                 first, c->path(), c->path());
      return 1;
    }
    // A word given to a group only earns its help.
    fmt::print("{}", c->helpText());
    return 0;
  }
  if (!run_) {
    fmt::print("{}", helpText());
    return 0;
  }
  if (exactArgs_ >= 0 && args_.size() != static_cast<std::size_t>(exactArgs_))
    return fail(*this, fmt::format("accepts {} arg(s), received {}", exactArgs_, args_.size()));
  if (auto status = run_(args_); !status) return fail(*this, status.error().message());
  return 0;
}

Root::Root(std::string name, std::string shortText, std::string longText) : app_(shortText, name) {
  // Defaults show in the help ("(default 20)"), and a flag given twice takes its last value
  // ("-n 3 -n 1" is 1) as is usual for command lines; sub-commands inherit both.
  app_.option_defaults()->always_capture_default()->multi_option_policy(
      CLI::MultiOptionPolicy::TakeLast);
  root_ = &holder_.emplace_back(Command::Key{}, &app_, nullptr, name, std::move(shortText), RunFn{},
                                kAnyArgs);
  root_->setLong(std::move(longText));
  root_->add("help [command]", "Help about any command", [this](const Args& a) { return help(a); })
      .setLong(fmt::format("Help provides help for any command in the application.\n"
                           "Simply type {} help [path to command] for full details.",
                           name));
  addCompletion();
}

void Root::setVersion(std::string text) {
  const auto& name = app_.get_name();
  app_.set_version_flag("-v,--version", name + " version " + text, "version for " + name);
}

base::Status Root::help(const Args& args) {
  std::size_t used = 0;
  const Command* target = root_->find(args, used);
  if (!args.empty() && used == 0) {
    std::string topics;
    for (const auto& a : args)
      topics += (topics.empty() ? "`" : " `") + a + "`";
    fmt::print(stderr, "Unknown help topic [{}]\n{}", topics, root_->usageText());
    return {};
  }
  fmt::print("{}", target->helpText());
  return {};
}

// Rewrites the flag at args[i] the way CLI11 reads what the line means, and gives how many
// words it spans with its value. A "--flag=" with nothing after "=" becomes "--flag" and an
// empty word: CLI11 would take the next word as its value, or fail when there is none. A
// "-n=VALUE" becomes "--limit=VALUE" (or "-n" and "VALUE" without a long name): CLI11 would
// take "=VALUE" as the value.
std::size_t Root::spellFlag(const Command& cmd, Args& args, std::size_t i) {
  auto& arg = args[i];
  const auto eq = arg.find('=');
  const CLI::Option* opt = cmd.findFlagHereOrBelow(arg.substr(0, eq));
  if (!opt || opt->get_items_expected_max() == 0) return 1;
  if (eq == std::string::npos) return 2;
  const auto at = args.begin() + static_cast<std::ptrdiff_t>(i) + 1;
  if (!arg.starts_with("--")) {
    if (opt->get_lnames().empty()) {
      std::string value = arg.substr(eq + 1);
      arg.resize(eq);
      args.insert(at, std::move(value));
      return 2;
    }
    arg = "--" + opt->get_lnames().front() + arg.substr(eq);
  }
  if (arg.find('=') != arg.size() - 1) return 1;
  arg.pop_back();
  args.insert(at, std::string());
  return 2;
}

namespace {

std::string flagName(const std::string& word) {
  return word.substr(0, word.find('='));
}

void insertAt(Args& args, std::size_t at, const Args& words) {
  args.insert(args.begin() + static_cast<std::ptrdiff_t>(at), words.begin(), words.end());
}

}  // namespace

// CLI11 takes an ancestor's sub-command name anywhere on the line ("help conn" would run
// both). Settle the path the way the user meant it, walking names and skipping flags with
// their values, and hide every sub-command off that path while parsing. A flag that only a
// command further down knows, given before that command's name ("--config F jobs list"),
// moves to just after the name of the first command on the path that knows it, where CLI11
// looks for it; one that none knows ends up after the path, to be refused there.
void Root::settlePath(std::vector<std::string>& args) {
  Command* cmd = root_;
  bool settled = false;
  std::size_t pathEnd = 0;
  std::vector<Args> early;  // each a flag with its value
  for (std::size_t i = 0; i < args.size();) {
    if (args[i].size() > 1 && args[i].starts_with("-")) {
      const std::size_t words = std::min(spellFlag(*cmd, args, i), args.size() - i);
      const auto name = flagName(args[i]);
      if (settled || cmd->findFlag(name) || !cmd->findFlagHereOrBelow(name)) {
        i += words;
        continue;
      }
      const auto first = args.begin() + static_cast<std::ptrdiff_t>(i);
      const auto last = first + static_cast<std::ptrdiff_t>(words);
      early.emplace_back(first, last);
      args.erase(first, last);
      continue;
    }
    auto* next = settled ? nullptr : cmd->child(args[i]);
    ++i;
    if (!next) {
      settled = true;  // the first argument ends the path
      continue;
    }
    for (auto& other : cmd->children_) {
      if (&other != next) other.app_->disabled();
    }
    cmd = next;
    for (auto it = early.begin(); it != early.end();) {
      if (!cmd->findFlag(flagName(it->front()))) {
        ++it;
        continue;
      }
      insertAt(args, i, *it);
      i += it->size();
      it = early.erase(it);
    }
    pathEnd = i;
  }
  for (const auto& flag : early) {
    insertAt(args, pathEnd, flag);
    pathEnd += flag.size();
  }
}

int Root::execute(std::vector<std::string> args) {
  if (!args.empty() && args.front() == kCompleteCommand) {
    (void)complete(Args(args.begin() + 1, args.end()));
    return 0;
  }
  // Everything after "--" is an argument, whatever it looks like.
  Args afterDash;
  if (auto dash = std::ranges::find(args, "--"); dash != args.end()) {
    afterDash.assign(dash + 1, args.end());
    args.erase(dash, args.end());
  }
  const Args typed = args;
  settlePath(args);
  std::ranges::reverse(args);  // CLI11 takes them last first
  try {
    app_.parse(args);
  } catch (const CLI::CallForHelp&) {
    fmt::print("{}", root_->deepestParsed()->helpText());
    return 0;
  } catch (const CLI::CallForVersion& e) {
    fmt::print("{}\n", e.what());
    return 0;
  } catch (const CLI::ParseError& e) {
    Command& cmd = *root_->deepestParsed();
    return fail(cmd, flagError(cmd, e.what(), typed));
  }
  Command& cmd = *root_->deepestParsed();
  if (auto bad = badNumber(cmd); !bad.empty()) return fail(cmd, bad);
  return cmd.dispatch(afterDash);
}

}  // namespace varnel::cli
