// tavik: a command-line host for the Tavik engine. It starts `tavik-engine` as its child and
// uses only the engine's public frame protocol, so it doubles as a small reference host.
#include <string>
#include <vector>

#include "cli/app.hpp"
#include "cli/signals.hpp"
#include "cli/term.hpp"

namespace {

using namespace tavik::cli;

constexpr const char* kHelp =
    "Usage: tavik COMMAND [OPTIONS]\n"
    "\n"
    "The Tavik engine from a terminal.\n"
    "\n"
    "Commands:\n"
    "  usage     token use, cost and rate limits of an agent\n"
    "  history   past sessions of the agents, and their transcripts\n"
    "  chat      a conversation with an agent\n"
    "  schema    the JSON Schema of the engine's frame protocol\n"
    "\n"
    "Options for every command:\n"
    "  --engine PATH   the tavik-engine binary (default: the one beside tavik)\n"
    "  --home DIR      the home folder whose agent files are read (default: $HOME)\n"
    "  --profile DIR   the engine's profile folder (default: ~/.local/share/tavik-engine/profile)\n"
    "  -h, --help      show help (also after a command: tavik usage --help)\n";

}  // namespace

int main(int argc, char** argv) {
  signals::install();
  std::vector<std::string> words(argv + 1, argv + argc);
  Context ctx;
  ctx.command = "tavik";
  ctx.term = detect_term();
  if (words.empty()) {
    err(kHelp);
    return kExitUsage;
  }
  // Options for every command may also come before it: they are handed on to the command.
  std::vector<std::string> leading;
  while (!words.empty()) {
    const std::string w = words.front();
    const std::string name = w.substr(0, w.find('='));
    if (!kGlobalValued.count(name)) break;
    leading.push_back(w);
    words.erase(words.begin());
    if (name == w && !words.empty()) {
      leading.push_back(words.front());
      words.erase(words.begin());
    }
  }
  if (words.empty()) {
    err(kHelp);
    return kExitUsage;
  }
  const std::string command = words.front();
  if (command == "-h" || command == "--help" || command == "help") {
    out(kHelp);
    return 0;
  }
  std::vector<std::string> rest(words.begin() + 1, words.end());
  rest.insert(rest.end(), leading.begin(), leading.end());
  ctx.command = "tavik " + command;
  if (command == "usage") return run_usage(ctx, rest);
  if (command == "history") return run_history(ctx, rest);
  if (command == "chat") return run_chat(ctx, rest);
  if (command == "schema") return run_schema(ctx, rest);
  ctx.command = "tavik";
  if (!command.empty() && command[0] == '-') return usage_error(ctx, "unknown option '" + command + "' (options follow the command)");
  return usage_error(ctx, "unknown command '" + command + "'");
}
