// The one table of `tavik`'s commands and options. The parser, `--help` and `tavik help`, the
// shell completion scripts and the "did you mean" hints are all made from it, so what the help
// says, what completes and what is accepted cannot drift apart.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::cli {

// What a shell may offer for an option's value or a positional word.
enum class Complete { Nothing, Choices, Directory, File };

struct OptionSpec {
  std::string name;   // "--agent"
  std::string value;  // "NAME"; empty for a flag
  std::string help;   // one line, or more separated by '\n'
  std::vector<std::string> choices;  // the accepted values, checked when the option is parsed
  Complete complete = Complete::Nothing;
  // Values a shell offers without the parser checking them (the modes, which depend on the agent).
  std::vector<std::string> suggestions = {};
};

struct CommandSpec {
  std::string name;      // "usage", "daily"
  std::string synopsis;  // after "Usage: ", every line of it
  std::string summary;   // one line, for the list of commands
  std::string description;
  std::vector<OptionSpec> options;
  std::vector<CommandSpec> subcommands;
  std::string subcommand_title;  // "Reports", "Commands"
  // Positional words offered by the shell (the shells of `completion`, the commands of `help`).
  std::vector<std::string> words;
  bool hidden = false;  // accepted but not listed (none yet)
};

// The whole table: `tavik` with its commands.
const CommandSpec& root_command();
// The options every command takes (--engine, --home, --profile, --color, --help).
const std::vector<OptionSpec>& global_options();
// The command at `path` ({"usage"}, {"usage", "daily"}); nullptr when there is none.
const CommandSpec* find_command(const std::vector<std::string>& path);
// A command's own options followed by the global ones.
std::vector<const OptionSpec*> options_of(const CommandSpec& command);
const OptionSpec* find_option(const std::vector<const OptionSpec*>& options, std::string_view name);

// The text of `tavik PATH --help`.
std::string help_text(const std::vector<std::string>& path);

// The known word nearest to `word` when it looks like a slip of the keyboard (a letter wrong,
// missing, added or two swapped, or the start of exactly one word); nothing otherwise.
std::optional<std::string> nearest(std::string_view word, const std::vector<std::string>& known);
// "; did you mean 'X'?" or "".
std::string did_you_mean(std::string_view word, const std::vector<std::string>& known);
// "a, b or c".
std::string one_of(const std::vector<std::string>& words);

// The completion script for "bash", "zsh" or "fish"; nothing for another shell.
std::optional<std::string> completion_script(std::string_view shell);
inline const std::vector<std::string> kShells = {"bash", "zsh", "fish"};

}  // namespace tavik::cli
