// The command line of `tavik` itself: --help for every command, and the errors a user meets
// before any work starts, each a message on standard error with a non-zero status.
#include <gtest/gtest.h>

#include "cli/cli_process.hpp"

namespace tavik::test {
namespace {

TEST(TavikCommands, EveryCommandHasHelp) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--help"}, "Usage: tavik COMMAND [OPTIONS]\n"},
      {{"help"}, "Usage: tavik COMMAND [OPTIONS]\n"},
      {{"usage", "--help"}, "Usage: tavik usage [--agent claude|codex|antigravity] [--json]\n"},
      {{"history", "-h"}, "Usage: tavik history [--agent claude|codex] [--project DIR] [--json]\n"},
      {{"history", "show", "--help"}, "Usage: tavik history show ID "},
      {{"chat", "--help"}, "Usage: tavik chat --agent claude|codex|antigravity "},
      // Help wins over everything else on the line, as it starts nothing.
      {{"chat", "--agent", "nonsense", "--help"}, "Usage: tavik chat --agent "},
  };
  for (const auto& [args, start] : cases) {
    const CliRun r = run_cli(args, {{"HOME", "/nonexistent-home"}});
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_TRUE(r.out.starts_with(start)) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST(TavikCommands, MistakesAreToldOnStandardErrorWithAStatus) {
  TempDir dir;
  const std::string home = dir.str();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, 2, "Usage: tavik COMMAND [OPTIONS]\n"},
      {{"frobnicate"}, 2, "tavik: unknown command 'frobnicate'\nRun 'tavik --help' for usage.\n"},
      {{"usage", "--agent"}, 2, "tavik usage: option --agent needs a value\nRun 'tavik usage --help' for usage.\n"},
      {{"usage", "--json=yes"}, 2, "tavik usage: option --json takes no value\nRun 'tavik usage --help' for usage.\n"},
      {{"usage", "today"}, 2, "tavik usage: unexpected argument 'today'\nRun 'tavik usage --help' for usage.\n"},
      {{"chat"}, 2, "tavik chat: --agent is required (claude, codex or antigravity)\nRun 'tavik chat --help' for usage.\n"},
      {{"chat", "--agent", "codex", "--mode", "approve"}, 2,
       "tavik chat: mode 'approve' is not one of workspace-write, read-only, bypass for codex\nRun 'tavik chat --help' for usage.\n"},
      {{"chat", "--agent", "claude", "--cwd", home + "/missing"}, 1,
       "tavik chat: the folder '" + home + "/missing' does not exist\n"},
      {{"chat", "--agent", "claude", "--executable", home + "/no-claude"}, 1,
       "tavik chat: '" + home + "/no-claude' is not an executable file\n"},
      {{"usage", "--engine", home + "/no-engine"}, 1,
       "tavik usage: cannot run the engine at " + home + "/no-engine: No such file or directory (pass --engine PATH)\n"},
  };
  for (const auto& c : cases) {
    const CliRun r = run_cli(c.args, {{"HOME", home}});
    EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "" : c.args[0]);
    if (c.args.empty()) EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    else EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }

  // No agent program anywhere to be found.
  const CliRun lost = run_cli({"chat", "--agent", "antigravity"}, {{"HOME", home}, {"PATH", home}});
  EXPECT_EQ(lost.status, 1);
  EXPECT_EQ(lost.err,
            "tavik chat: cannot find the 'agy' command of Antigravity on PATH; install it or pass --executable PATH\n");
}

// Options for every command may come before it; the engine is found beside tavik by default.
TEST(TavikCommands, OptionsBeforeTheCommandAndTheEngineBesideTheProgram) {
  TempDir dir;
  const CliRun r = run_cli({"--home", dir.str(), "--profile=" + dir.str() + "/p", "usage", "--agent", "codex", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(R"({"engine":"codex","generatedAt":)")) << r.out;
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "p"));
}

}  // namespace
}  // namespace tavik::test
