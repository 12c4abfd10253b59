/*
 * Prints the completion scripts and answers the `__complete` calls they make. addCompletion()
 * fills in one script per shell when the Root is built. Later the loaded script sends the words
 * typed so far to execute(), which hands them to complete() before any parsing. complete() walks
 * the command tree and prints tab-separated candidates that each script turns into its shell's own
 * form.
 */
#include <fmt/format.h>

#include "cmd/varnel/command.hpp"

// Shell completion: `completion <shell>` prints a script; the script asks the program itself
// (`__complete`) for the candidates, so every shell completes from the one command tree.
namespace varnel::cli {

namespace {

// The slice starts after the program name and takes COMP_CWORD words, so the one under the cursor
// is included: at index 2 it sends words 1 and 2. `cut` drops the descriptions, and `-o default`
// falls back to file names when nothing matches.
constexpr std::string_view kBash = R"sh(# bash completion for {0}
_{1}_complete() {{
    local cur=${{COMP_WORDS[COMP_CWORD]}} out
    out=$("${{COMP_WORDS[0]}}" __complete "${{COMP_WORDS[@]:1:COMP_CWORD}}" 2>/dev/null) || return
    local IFS=$'\n'
    COMPREPLY=($(compgen -W "$(cut -f1 <<<"$out")" -- "$cur"))
}}
complete -o default -F _{1}_complete {0}
)sh";

// _describe splits name from description at the first unescaped colon, so colons in the name are
// escaped before the tab becomes one. The last line lets the script work both autoloaded from
// fpath and sourced.
constexpr std::string_view kZsh = R"sh(#compdef {0}
# zsh completion for {0}
_{1}() {{
    local -a lines completions
    local line
    lines=("${{(@f)$("${{words[1]}}" __complete "${{(@)words[2,CURRENT]}}" 2>/dev/null)}}")
    for line in $lines; do
        [[ -z $line ]] && continue
        completions+=("${{${{line%%$'\t'*}}//:/\\:}}:${{line#*$'\t'}}")
    done
    if (( ${{#completions}} )); then _describe '{0}' completions; else _files; fi
}}
if [[ $zsh_eval_context[-1] == loadautofunc ]]; then _{1} "$@"; else compdef _{1} {0}; fi
)sh";

// Fish reads "candidate<TAB>description" lines as they are, so the output needs no rewriting; `-f`
// turns off file names.
constexpr std::string_view kFish = R"sh(# fish completion for {0}
function __{1}_complete
    set -l words (commandline -opc)
    $words[1] __complete $words[2..-1] (commandline -ct) 2>/dev/null
end
complete -c {0} -f -a '(__{1}_complete)'
)sh";

// CompletionResult does not accept an empty tooltip, so a missing description is replaced by the
// name.
constexpr std::string_view kPowerShell = R"sh(# powershell completion for {0}
Register-ArgumentCompleter -Native -CommandName '{0}' -ScriptBlock {{
    param($WordToComplete, $CommandAst, $CursorPosition)
    $words = @($CommandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object {{ "$_" }})
    # An empty last word is dropped on its way to a native program; send it quoted.
    if ($WordToComplete -eq '') {{ $words += '""' }}
    $program = $CommandAst.CommandElements[0].ToString()
    & $program __complete @words 2>$null | ForEach-Object {{
        $name, $description = $_ -split "`t", 2
        if (-not $description) {{ $description = $name }}
        [System.Management.Automation.CompletionResult]::new($name, $name, 'ParameterValue', $description)
    }}
}}
)sh";

// Both texts are fmt format strings: {0} is the program name and, in scripts, {1} its identifier()
// form. Literal braces must be doubled.
struct Shell {
  std::string_view name;
  std::string_view script;
  std::string_view load;  // how to load it, for the help text
};

constexpr Shell kShells[] = {
    {"bash", kBash,
     "To load completions in your current shell session:\n\n\tsource <({0} completion bash)\n\n"
     "To load completions for every new session, execute once:\n\n"
     "\t{0} completion bash > /etc/bash_completion.d/{0}\n\n"
     "It needs the bash-completion package."},
    {"zsh", kZsh,
     "To load completions in your current shell session:\n\n"
     "\tsource <({0} completion zsh)\n\n"
     "To load completions for every new session, execute once:\n\n"
     "\t{0} completion zsh > \"${{fpath[1]}}/_{0}\""},
    {"fish", kFish,
     "To load completions in your current shell session:\n\n"
     "\t{0} completion fish | source\n\n"
     "To load completions for every new session, execute once:\n\n"
     "\t{0} completion fish > ~/.config/fish/completions/{0}.fish"},
    {"powershell", kPowerShell,
     "To load completions in your current shell session:\n\n"
     "\t{0} completion powershell | Out-String | Invoke-Expression\n\n"
     "To load completions for every new session, add the output of the above command\n"
     "to your powershell profile."},
};

// A name usable in a shell function's name.
std::string identifier(std::string_view name) {
  // "my-tool" gives "my_tool". The cast matters because isalnum() is undefined for negative char
  // values.
  std::string out;
  for (char c : name)
    out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

void printFlags(const Command& cmd, std::string_view word) {
  std::vector<const CLI::Option*> flags;
  for (const auto* opt : cmd.app().get_options()) {
    // Skips the positional "args" option that runnable commands carry, which has no dashed name to
    // offer.
    if (opt->nonpositional()) flags.push_back(opt);
  }
  auto inherited = cmd.inheritedFlags();
  flags.insert(flags.end(), inherited.begin(), inherited.end());
  for (const auto* opt : flags) {
    std::vector<std::string> names;
    for (const auto& l : opt->get_lnames())
      names.push_back("--" + l);
    for (const auto& s : opt->get_snames())
      names.push_back("-" + s);
    for (const auto& name : names) {
      if (name.starts_with(word)) fmt::print("{}\t{}\n", name, opt->get_description());
    }
  }
}

}  // namespace

// Runs from the Root constructor once root_ is set. Commands added afterwards still complete,
// since the scripts hold no command names and ask at run time.
void Root::addCompletion() {
  const std::string name = app_.get_name();
  auto& group =
      root_->add("completion", "Generate the autocompletion script for the specified shell");
  group.setLong(
      fmt::format("Generate the autocompletion script for {} for the specified shell.\n"
                  "See each sub-command's help for details on how to use the generated script.",
                  name));
  for (const auto& shell : kShells) {
    // fmt::runtime moves the format check to run time, so a stray single brace in a script throws
    // while the Root is built, whichever command was asked for.
    auto script = fmt::format(fmt::runtime(shell.script), name, identifier(name));
    group
        .add(
            std::string(shell.name),
            fmt::format("Generate the autocompletion script for {}", shell.name),
            [script](const Args&) -> base::Status {
              // Passed as an argument, not as the format, because the finished script now holds
              // single braces.
              fmt::print("{}", script);
              return {};
            },
            0)
        .setLong(fmt::format("Generate the autocompletion script for the {} shell.\n\n{}",
                             shell.name, fmt::format(fmt::runtime(shell.load), name)));
  }
}

// Walks the words before the last as the command line would, then offers the sub-commands
// or (for a word that starts with "-") the flags that fit the last word.
base::Status Root::complete(const Args& words) const {
  if (words.empty()) return {};
  // The PowerShell script sends an empty last word as two quote characters; turn it back into an
  // empty one.
  std::string word = words.back() == "\"\"" ? "" : words.back();
  const Command* cmd = root_;
  bool flagsDone = false;
  bool positional = false;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    const auto& w = words[i];
    if (w == "--") {
      flagsDone = true;
    } else if (!flagsDone && w.starts_with("-")) {
      if (w.find('=') == std::string::npos && cmd->takesValue(w)) {
        // For "jobs list -n" and an empty last word, i is 2 of 4 words, so the value is being
        // typed and there is nothing to offer.
        if (i + 2 == words.size()) return {};  // the last word is this flag's value
        ++i;
      }
    } else if (auto* next = positional ? nullptr : const_cast<Command*>(cmd)->child(w)) {
      cmd = next;
    } else {
      // As in settlePath(), the first word that names no sub-command ends the path, so a later
      // word equal to a command name is not followed.
      positional = true;
    }
  }
  if (word.starts_with("-") && !flagsDone) {
    printFlags(*cmd, word);
    return {};
  }
  if (positional) return {};
  // An empty word is a prefix of every name, so it lists all sub-commands here.
  for (const auto& c : cmd->children()) {
    if (c.name().starts_with(word)) fmt::print("{}\t{}\n", c.name(), c.shortText());
  }
  return {};
}

}  // namespace varnel::cli
