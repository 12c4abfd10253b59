/*
 * Builds a command's help text: the long or short description, then the usage block with
 * subcommands, local flags and global flags. helpText puts the description in front of usageText,
 * which lists the children itself and passes each set of options to flagUsages for an aligned
 * table. Sections open with their own blank line and flagUsages returns no trailing newline, so
 * the spacing holds whichever sections are left out.
 */
#include <algorithm>

#include <fmt/format.h>

#include "cmd/varnel/command.hpp"

// Help and usage in the layout users know from most Go-era command-line tools.
namespace varnel::cli {

namespace {

constexpr std::size_t kMinNamePadding = 11;

std::string trimRight(std::string_view s) {
  auto end = s.find_last_not_of(" \t\r\n");
  return end == std::string_view::npos ? "" : std::string(s.substr(0, end + 1));
}

std::string typeName(const CLI::Option& opt) {
  auto name = opt.get_type_name();
  if (name == "TEXT") return "string";
  if (name == "INT") return "int";
  if (name == "UINT") return "uint";
  if (name == "FLOAT") return "float";
  std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name;
}

std::string sortKey(const CLI::Option& opt) {
  if (!opt.get_lnames().empty()) return opt.get_lnames().front();
  return opt.get_snames().empty() ? "" : opt.get_snames().front();
}

std::string flagUsages(std::vector<const CLI::Option*> flags) {
  std::ranges::sort(flags, {}, [](const CLI::Option* o) { return sortKey(*o); });
  std::vector<std::pair<std::string, std::string>> lines;
  std::size_t width = 0;
  for (const auto* opt : flags) {
    const auto& shorts = opt->get_snames();
    const auto& longs = opt->get_lnames();
    // Five spaces take the place of "  -c,", so long names line up whether or not an option has a
    // short one.
    std::string prefix = shorts.empty() ? "     " : "  -" + shorts.front() + ",";
    if (!longs.empty()) prefix += " --" + longs.front();
    // An option that takes no items is a switch: it shows neither a type nor a default.
    bool flag = opt->get_items_expected_max() == 0;
    if (!flag) prefix += " " + typeName(*opt);
    std::string usage = opt->get_description();
    auto def = opt->get_default_str();
    // A default of "0" is treated like an empty one and not shown.
    if (!flag && !def.empty() && def != "0") {
      usage += typeName(*opt) == "string" ? fmt::format(" (default \"{}\")", def)
                                          : fmt::format(" (default {})", def);
    }
    width = std::max(width, prefix.size());
    lines.emplace_back(std::move(prefix), std::move(usage));
  }
  std::string out;
  for (const auto& [prefix, usage] : lines) {
    // The longest prefix gets three spaces after it; with a width of 20, a prefix of 14 gets nine.
    out += prefix + std::string(width - prefix.size() + 3, ' ') + usage + "\n";
  }
  return trimRight(out);
}

std::vector<const CLI::Option*> localFlags(const CLI::App& app) {
  return app.get_options([](const CLI::Option* o) { return o->nonpositional(); });
}

}  // namespace

std::string Command::helpText() const {
  std::string out;
  auto text = trimRight(long_.empty() ? short_ : long_);
  if (!text.empty()) out += text + "\n\n";
  // A command that neither runs nor has children gets its description alone.
  if (runnable() || !children_.empty()) out += usageText();
  return out;
}

std::string Command::usageText() const {
  const auto path = this->path();
  std::string out = "Usage:";
  if (runnable()) {
    // use_ is printed whole here, while the line for subcommands uses path.
    out += "\n  " + (parent_ ? parent_->path() + " " : "") + use_ + " [flags]";
  }
  if (!children_.empty()) {
    out += "\n  " + path + " [command]";
    out += "\n\nAvailable Commands:";
    std::vector<const Command*> sorted;
    std::size_t pad = kMinNamePadding;
    for (const auto& c : children_) {
      sorted.push_back(&c);
      pad = std::max(pad, c.name().size());
    }
    // Sorting pointers leaves children_ in its own order.
    std::ranges::sort(sorted, {}, [](const Command* c) { return c->name(); });
    for (const auto* c : sorted)
      out += fmt::format("\n  {:<{}} {}", c->name(), pad, c->short_);
  }
  if (auto local = localFlags(*app_); !local.empty()) out += "\n\nFlags:\n" + flagUsages(local);
  if (auto inherited = inheritedFlags(); !inherited.empty())
    out += "\n\nGlobal Flags:\n" + flagUsages(inherited);
  if (!children_.empty()) {
    out +=
        fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.", path);
  }
  return out + "\n";
}

}  // namespace varnel::cli
