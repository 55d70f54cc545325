// tavik: a command-line host for the Tavik engine. It starts `tavik-engine` as its child and
// uses only the engine's public frame protocol, so it doubles as a small reference host.
#include <signal.h>

#include <cstring>
#include <string>
#include <vector>

#include "cli/app.hpp"
#include "cli/commands.hpp"
#include "cli/signals.hpp"
#include "cli/term.hpp"

namespace {

using namespace tavik::cli;

// The status of a program ended by SIGPIPE, which is what a reader that went away means to a
// command line (`tavik history | head`): no message for it.
constexpr int kExitBrokenPipe = 128 + SIGPIPE;

// Takes exactly one shell name and prints its completion script to standard output.
int run_completion(Context& ctx, const std::vector<std::string>& argv) {
  auto args = command_line(ctx, {"completion"}, argv);
  if (!args) return args.error();
  if (args->positional.size() != 1)
    return usage_error(ctx, args->positional.empty() ? "which shell? " + one_of(kShells)
                                                     : "unexpected argument '" + args->positional[1] + "'");
  auto script = completion_script(args->positional.front());
  if (!script)
    return usage_error(ctx, "no completion for '" + args->positional.front() + "' (" + one_of(kShells) + ")" +
                                did_you_mean(args->positional.front(), kShells));
  out(*script);
  return 0;
}

// When the words name no command, walks the command tree to the first unknown word and suggests
// from that level: "help history foo" reports 'tavik history foo' with history's subcommands as
// candidates.
int run_help(Context& ctx, const std::vector<std::string>& argv) {
  auto args = command_line(ctx, {"help"}, argv);
  if (!args) return args.error();
  if (!find_command(args->positional)) {
    std::vector<std::string> known;
    const CommandSpec* at = &root_command();
    std::string reached;
    for (const auto& word : args->positional) {
      const CommandSpec* next = nullptr;
      for (const auto& s : at->subcommands)
        if (s.name == word) next = &s;
      if (!next) {
        for (const auto& s : at->subcommands) known.push_back(s.name);
        return usage_error(ctx, "no help for 'tavik" + reached + " " + word + "'" + did_you_mean(word, known));
      }
      reached += " " + word;
      at = next;
    }
  }
  out(help_text(args->positional));
  return 0;
}

int dispatch(Context& ctx, std::vector<std::string> words) {
  // Options for every command may also come before it: they are handed on to the command.
  std::vector<std::string> leading;
  // Global options before the command are moved after it: "--opt=v" is one word, "--opt v" two, so
  // "--opt v history show" hands "show --opt v" to history.
  while (!words.empty()) {
    const std::string w = words.front();
    const std::string name = w.substr(0, w.find('='));
    if (!global_takes_value(name)) break;
    leading.push_back(w);
    words.erase(words.begin());
    // A separate value is taken only when the option had no "=" and a word remains.
    if (name == w && !words.empty()) {
      leading.push_back(words.front());
      words.erase(words.begin());
    }
  }
  // No command at all prints the help on standard error and exits with the usage status.
  if (words.empty()) {
    err(help_text({}));
    return kExitUsage;
  }
  const std::string command = words.front();
  if (command == "-h" || command == "--help") {
    // Leading options before --help are still checked, so a bad one is reported rather than
    // ignored.
    auto args = command_line(ctx, {}, leading);
    if (!args) return args.error();
    out(help_text({}));
    return 0;
  }
  if (command == "--version") {
    out(std::string("tavik ") + kVersion + "\n");
    return 0;
  }
  std::vector<std::string> rest(words.begin() + 1, words.end());
  rest.insert(rest.end(), leading.begin(), leading.end());
  // Error messages name the command being run.
  ctx.command = "tavik " + command;
  if (command == "usage") return run_usage(ctx, rest);
  if (command == "history") return run_history(ctx, rest);
  if (command == "chat") return run_chat(ctx, rest);
  if (command == "statusline") return run_statusline(ctx, rest);
  if (command == "schema") return run_schema(ctx, rest);
  if (command == "completion") return run_completion(ctx, rest);
  if (command == "help") return run_help(ctx, rest);
  // An unknown command is reported under plain "tavik".
  ctx.command = "tavik";
  // A word starting with "-" is reported as a misplaced or unknown option; only the part before
  // "=" is compared for a suggestion.
  if (!command.empty() && command[0] == '-') {
    std::vector<std::string> known = {"--help", "--version"};
    for (const auto& g : global_options()) known.push_back(g.name);
    return usage_error(ctx, "unknown option '" + command + "' (options follow the command)" +
                                did_you_mean(command.substr(0, command.find('=')), known));
  }
  std::vector<std::string> commands;
  for (const auto& c : root_command().subcommands) commands.push_back(c.name);
  return usage_error(ctx, "unknown command '" + command + "'" + did_you_mean(command, commands));
}

}  // namespace

// Output errors are checked after dispatch whatever its status: EPIPE exits as a SIGPIPE death
// with no message, any other write error reports and replaces the status with failure.
int main(int argc, char** argv) {
  signals::install();
  Context ctx;
  ctx.command = "tavik";
  ctx.term = detect_term();
  const int status = dispatch(ctx, std::vector<std::string>(argv + 1, argv + argc));
  if (const int error = output_error(); error != 0) {
    if (error == EPIPE) return kExitBrokenPipe;
    err(ctx.command + ": cannot write the output: " + std::strerror(error) + "\n");
    return kExitFailure;
  }
  return status;
}
