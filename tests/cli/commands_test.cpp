// The command line of `tavik` itself: --help for every command, the errors a user meets before
// any work starts (each a message on standard error with a non-zero status, with the nearest
// known word for a slip), and the conventions of command-line tools: --version, a missing home,
// output that cannot be written, colours.
#include <gtest/gtest.h>

#include <fcntl.h>

#include "cli/cli_process.hpp"
#include "core/json.hpp"

namespace tavik::test {
namespace {

// Every run points HOME at a folder that does not exist, so help must be printed without reading a
// home; otherwise the missing-home error with status 1 would come first.
TEST(TavikCommands, EveryCommandHasHelp) {
  // Each pair is an argument list and the start of what it must print. A start without a trailing
  // newline matches only the first part of a usage line that goes on with more options.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--help"}, "Usage: tavik COMMAND [OPTIONS]\n"},
      {{"help"}, "Usage: tavik COMMAND [OPTIONS]\n"},
      {{"usage", "--help"}, "Usage: tavik usage [--agent claude|codex|antigravity] [--json]\n"},
      {{"usage", "weekly", "--help"}, "Usage: tavik usage weekly [--since DATE] [--until DATE] [--timezone ZONE] "},
      {{"--json", "usage", "blocks", "-h"}, "Usage: tavik usage blocks "},
      {{"history", "-h"}, "Usage: tavik history [--agent claude|codex|antigravity] [--project DIR] [--json]\n"},
      {{"history", "show", "--help"}, "Usage: tavik history show ID "},
      {{"chat", "--help"}, "Usage: tavik chat --agent claude|codex|antigravity "},
      {{"statusline", "--help"}, "Usage: tavik statusline "},
      {{"completion", "--help"}, "Usage: tavik completion bash|zsh|fish\n"},
      {{"schema", "--help"}, "Usage: tavik schema\n"},
      // Help wins over everything else on the line, as it starts nothing.
      {{"chat", "--agent", "nonsense", "--help"}, "Usage: tavik chat --agent "},
      {{"usage", "--since", "never", "daily", "--help"}, "Usage: tavik usage daily "},
  };
  for (const auto& [args, start] : cases) {
    const CliRun r = run_cli(args, {{"HOME", "/nonexistent-home"}});
    // Only the case that begins with --json expects status 2. That option belongs to a command, so
    // before the command it is refused even with -h on the line, while every other case exits 0.
    EXPECT_EQ(r.status, args[0] == "--json" ? 2 : 0) << args[0];
    if (args[0] == "--json") continue;  // an option of a command, before it: a mistake
    // Only the start is compared because the help text goes on after the usage line.
    EXPECT_TRUE(r.out.starts_with(start)) << r.out;
    EXPECT_EQ(r.err, "");
  }
  // `tavik help COMMAND` is the command's --help, and every option the table knows is in it.
  for (const std::vector<std::string>& path : {std::vector<std::string>{"usage"}, {"usage", "daily"}, {"history", "show"},
                                              {"chat"}, {"statusline"}, {"completion"}}) {
    // Both argument lists come from one path. For example, {"usage", "daily"} gives `help usage
    // daily` and `usage daily --help`.
    std::vector<std::string> help_args = {"help"}, dash_args = path;
    help_args.insert(help_args.end(), path.begin(), path.end());
    dash_args.push_back("--help");
    const CliRun help = run_cli(help_args), dash = run_cli(dash_args);
    EXPECT_EQ(help.status, 0) << path[0];
    // The two forms must print the same text byte for byte, so `help PATH` cannot drift from `PATH
    // --help`.
    EXPECT_EQ(help.out, dash.out);
    // The options shared by every command appear as one line in every command's help.
    EXPECT_NE(help.out.find("--engine PATH, --home DIR, --profile DIR, --color WHEN"), std::string::npos) << help.out;
  }
  const CliRun daily = run_cli({"help", "usage", "daily"});
  // Each option of `usage daily` must be named in its help with its argument word, for example
  // "--project DIR|NAME".
  for (const char* option : {"--since DATE", "--until DATE", "--timezone ZONE", "--project DIR|NAME", "--breakdown", "--json"})
    EXPECT_NE(daily.out.find(option), std::string::npos) << option;
  // "dayly" is a slip for a report name. The error names the whole path asked for but suggests
  // only the last word, and it points at `tavik help --help`.
  const CliRun unknown = run_cli({"help", "usage", "dayly"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err, "tavik help: no help for 'tavik usage dayly'; did you mean 'daily'?\nRun 'tavik help --help' for usage.\n");
}

TEST(TavikCommands, MistakesAreToldOnStandardErrorWithAStatus) {
  // The home exists, so each error comes from the arguments themselves. Paths under it that are
  // never created give the missing-folder, executable and engine cases.
  TempDir dir;
  const std::string home = dir.str();
  // An argument list, the exit status it must give, and the exact text on standard error.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Status 2 marks a mistake in the arguments and always ends with a "Run '... --help'" line
  // naming the command path. Status 1 marks something missing on disk and has no such hint.
  const std::vector<Case> cases = {
      {{}, 2, "Usage: tavik COMMAND [OPTIONS]\n"},
      {{"frobnicate"}, 2, "tavik: unknown command 'frobnicate'\nRun 'tavik --help' for usage.\n"},
      // A slip of the keyboard is answered with the nearest known word.
      {{"usgae"}, 2, "tavik: unknown command 'usgae'; did you mean 'usage'?\nRun 'tavik --help' for usage.\n"},
      {{"hist"}, 2, "tavik: unknown command 'hist'; did you mean 'history'?\nRun 'tavik --help' for usage.\n"},
      {{"--verison"}, 2,
       "tavik: unknown option '--verison' (options follow the command); did you mean '--version'?\nRun 'tavik --help' for usage.\n"},
      {{"usage", "--jsno"}, 2, "tavik usage: unknown option '--jsno'; did you mean '--json'?\nRun 'tavik usage --help' for usage.\n"},
      {{"usage", "daily", "--brekdown"}, 2,
       "tavik usage daily: unknown option '--brekdown'; did you mean '--breakdown'?\nRun 'tavik usage daily --help' for usage.\n"},
      {{"usage", "dialy"}, 2,
       "tavik usage: unknown report 'dialy' (daily, weekly, monthly, session or blocks); did you mean 'daily'?\n"
       "Run 'tavik usage --help' for usage.\n"},
      {{"usage", "--agent", "cladue"}, 2,
       "tavik usage: option --agent takes claude, codex or antigravity, not 'cladue'; did you mean 'claude'?\n"
       "Run 'tavik usage --help' for usage.\n"},
      {{"usage", "--color=alwyas"}, 2,
       "tavik usage: option --color takes auto, always or never, not 'alwyas'; did you mean 'always'?\n"
       "Run 'tavik usage --help' for usage.\n"},
      {{"usage", "--agent"}, 2, "tavik usage: option --agent needs a value\nRun 'tavik usage --help' for usage.\n"},
      {{"usage", "--json=yes"}, 2, "tavik usage: option --json takes no value\nRun 'tavik usage --help' for usage.\n"},
      {{"usage", "today"}, 2,
       "tavik usage: unknown report 'today' (daily, weekly, monthly, session or blocks)\nRun 'tavik usage --help' for usage.\n"},
      {{"usage", "--since", "2025-01-01"}, 2,
       "tavik usage: option --since is only for 'tavik usage daily|weekly|monthly|session|blocks'\n"
       "Run 'tavik usage --help' for usage.\n"},
      {{"usage", "session", "--agent", "antigravity"}, 2,
       "tavik usage session: option --agent takes claude or codex, not 'antigravity'\nRun 'tavik usage session --help' for usage.\n"},
      {{"usage", "daily", "--since", "2025-02-30"}, 2,
       "tavik usage daily: option --since takes a date, YYYY-MM-DD or YYYYMMDD, not '2025-02-30'\n"
       "Run 'tavik usage daily --help' for usage.\n"},
      {{"usage", "monthly", "--since", "20250301", "--until", "2025-02-01"}, 2,
       "tavik usage monthly: --since 2025-03-01 is after --until 2025-02-01\nRun 'tavik usage monthly --help' for usage.\n"},
      {{"completion"}, 2, "tavik completion: which shell? bash, zsh or fish\nRun 'tavik completion --help' for usage.\n"},
      {{"completion", "fsh"}, 2,
       "tavik completion: no completion for 'fsh' (bash, zsh or fish); did you mean 'fish'?\nRun 'tavik completion --help' for usage.\n"},
      {{"chat"}, 2, "tavik chat: --agent is required (claude, codex or antigravity)\nRun 'tavik chat --help' for usage.\n"},
      {{"chat", "--agent", "codex", "--mode", "approve"}, 2,
       "tavik chat: mode 'approve' is not one of workspace-write, read-only, bypass for codex\nRun 'tavik chat --help' for usage.\n"},
      {{"chat", "--agent", "codex", "--mode", "read-onyl"}, 2,
       "tavik chat: mode 'read-onyl' is not one of workspace-write, read-only, bypass for codex; did you mean 'read-only'?\n"
       "Run 'tavik chat --help' for usage.\n"},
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
    // With no arguments the full usage goes to standard error, so only its first line is pinned.
    if (c.args.empty()) EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    else EXPECT_EQ(r.err, c.err);
    // No mistake may print anything on standard output, so a script reading the output never gets
    // half a result.
    EXPECT_EQ(r.out, "");
  }

  // No agent program anywhere to be found.
  const CliRun lost = run_cli({"chat", "--agent", "antigravity"}, {{"HOME", home}, {"PATH", home}});
  // PATH holds only the empty home, so the lookup of the agent's program fails. Like the other
  // missing things, this gives status 1 and no usage hint.
  EXPECT_EQ(lost.status, 1);
  EXPECT_EQ(lost.err,
            "tavik chat: cannot find the 'agy' command of Antigravity on PATH; install it or pass --executable PATH\n");
}

// Options for every command may come before it; the engine is found beside tavik by default.
TEST(TavikCommands, OptionsBeforeTheCommandAndTheEngineBesideTheProgram) {
  TempDir dir;
  // Global options go before the command in both the "--opt value" and "--opt=value" forms. No
  // --engine is given, so success shows the engine was found next to the tavik program.
  const CliRun r = run_cli({"--home", dir.str(), "--profile=" + dir.str() + "/p", "usage", "--agent", "codex", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The JSON keys come in a fixed order, so a prefix check pins version, engine and the start of
  // generatedAt.
  EXPECT_TRUE(r.out.starts_with(R"({"version":1,"engine":"codex","generatedAt":")")) << r.out;
  // The profile folder is made when missing, unlike the home, which must already exist.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "p"));
}

TEST(TavikCommands, VersionAndAHomeThatDoesNotExist) {
  const CliRun version = run_cli({"--version"});
  EXPECT_EQ(version.status, 0);
  // The exact version text, which has to follow the program's version.
  EXPECT_EQ(version.out, "tavik 0.2.2\n");
  EXPECT_EQ(version.err, "");

  // A home that is not there is a mistake to be told, not an empty home: nothing is read, and no
  // profile is made inside it.
  TempDir dir;
  const std::string missing = dir.str() + "/no-home";
  // Runs with an empty environment map name the home by --home; the others name it by $HOME.
  const std::vector<std::pair<std::vector<std::string>, std::map<std::string, std::string>>> runs = {
      {{"usage", "--home", missing}, {}},
      {{"usage", "daily", "--json"}, {{"HOME", missing}}},
      {{"history"}, {{"HOME", missing}}},
      {{"statusline", "--home", missing}, {}},
  };
  for (const auto& [args, env] : runs) {
    const CliRun r = run_cli(args, env, "{}");
    EXPECT_EQ(r.status, 1) << args[0];
    // The message names where the home came from, so the user knows which setting to fix.
    const std::string source = env.empty() ? "--home" : "$HOME";
    // The prefix is the command path. For example, {"history"} with HOME set gives "tavik history:
    // no such folder: <missing> (the home folder, $HOME)", and only the `usage daily` run adds "
    // daily".
    EXPECT_EQ(r.err, "tavik " + args[0] + (args[0] == "usage" && args[1] == "daily" ? " daily" : "") +
                         ": no such folder: " + missing + " (the home folder, " + source + ")\n");
    EXPECT_EQ(r.out, "");
    // The folder must still be absent after the run, which shows no profile was created inside it.
    EXPECT_FALSE(std::filesystem::exists(missing));
  }
  // A file is no home either.
  dir.write("a-file", "x");
  // A path to a regular file is refused with the same "no such folder" wording as a missing one.
  const CliRun file = run_cli({"usage", "--home", dir.str() + "/a-file"});
  EXPECT_EQ(file.status, 1);
  EXPECT_NE(file.err.find("no such folder"), std::string::npos) << file.err;
}

// Output nobody can take: a full disk is a failure told on standard error with status 1; a reader
// that went away (`tavik schema | head -1`) ends tavik quietly, with the status SIGPIPE gives.
TEST(TavikCommands, OutputThatCannotBeWrittenEndsWithAStatus) {
  TempDir dir;
  // Every write to /dev/full fails with ENOSPC, which the message below reports as "No space left
  // on device".
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  // Four commands that all write on standard output: the schema, the version, a usage JSON report
  // on an empty home, and a bash completion script.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"schema"}, {"--version"},
                                              {"usage", "--json", "--home", dir.str(), "--profile", dir.str() + "/p"},
                                              {"completion", "bash"}}) {
    // The run's output goes to the /dev/full descriptor instead of a pipe the test reads.
    const CliRun r = run_cli(args, {}, "", 60s, full);
    EXPECT_EQ(r.status, 1) << args[0];
    // Only the end is compared, since the start names the command, for example "tavik schema".
    EXPECT_TRUE(r.err.ends_with(": cannot write the output: No space left on device\n")) << r.err;
  }
  ::close(full);

  int closed[2];
  // The read end is closed at once, so the first write to the other end raises SIGPIPE.
  ASSERT_EQ(::pipe2(closed, O_CLOEXEC), 0);
  ::close(closed[0]);
  const CliRun gone = run_cli({"schema"}, {}, "", 60s, closed[1]);
  ::close(closed[1]);
  // 141 is 128 + 13, SIGPIPE's number, which is how a shell reports a process ended by that
  // signal.
  EXPECT_EQ(gone.status, 141);
  // A reader that went away is not an error to report, so standard error stays empty.
  EXPECT_EQ(gone.err, "");
}

// Colours: on a terminal by default, never on a dumb one or in a pipe; --color decides over the
// environment, FORCE_COLOR over NO_COLOR.
TEST(TavikCommands, ColoursFollowTheTerminalTheOptionAndTheEnvironment) {
  TempDir dir;
  // Writing a file creates the home folder; a home that does not exist would end every run with
  // status 1 before any colour is chosen.
  dir.write("home/.keep", "");
  const std::string home = dir.str() + "/home", profile = dir.str() + "/p";
  // A run counts as styled when its output holds a CSI sequence start, ESC followed by '['.
  auto styled = [](const CliRun& r) { return r.out.find("\x1b[") != std::string::npos; };
  // `emplace` keeps a value the case already set, so NO_COLOR and FORCE_COLOR are empty unless the
  // case names them. This keeps the test environment's own values out of the result.
  auto pipe_run = [&](std::vector<std::string> extra, std::map<std::string, std::string> env) {
    std::vector<std::string> args = {"usage", "--home", home, "--profile", profile};
    args.insert(args.end(), extra.begin(), extra.end());
    env.emplace("NO_COLOR", "");
    env.emplace("FORCE_COLOR", "");
    return run_cli(args, env);
  };
  // TERM defaults to a colour terminal unless the case sets it, as the dumb-terminal cases do.
  auto tty_run = [&](std::vector<std::string> extra, std::map<std::string, std::string> env) {
    std::vector<std::string> args = {"usage", "--home", home, "--profile", profile};
    args.insert(args.end(), extra.begin(), extra.end());
    env.emplace("TERM", "xterm-256color");
    return run_cli_on_terminal(args, 100, env);
  };
  EXPECT_TRUE(styled(tty_run({}, {})));
  EXPECT_FALSE(styled(tty_run({}, {{"TERM", "dumb"}})));
  EXPECT_FALSE(styled(tty_run({"--color", "never"}, {})));
  EXPECT_FALSE(styled(tty_run({}, {{"NO_COLOR", "1"}})));
  // FORCE_COLOR=0 turns colour off even on a terminal that would have it by default.
  EXPECT_FALSE(styled(tty_run({}, {{"FORCE_COLOR", "0"}})));
  // The option decides over the environment: --color=always styles even a dumb terminal.
  EXPECT_TRUE(styled(tty_run({"--color=always"}, {{"TERM", "dumb"}})));

  EXPECT_FALSE(styled(pipe_run({}, {})));
  EXPECT_TRUE(styled(pipe_run({"--color", "always"}, {})));
  EXPECT_TRUE(styled(pipe_run({}, {{"FORCE_COLOR", "1"}})));
  // When both variables are set, FORCE_COLOR wins over NO_COLOR.
  EXPECT_TRUE(styled(pipe_run({}, {{"FORCE_COLOR", "1"}, {"NO_COLOR", "1"}})));
  // --color never wins over FORCE_COLOR=1.
  EXPECT_FALSE(styled(pipe_run({"--color", "never"}, {{"FORCE_COLOR", "1"}})));
  // Before the command as well.
  const CliRun before = run_cli({"--color", "always", "usage", "--home", home, "--profile", profile}, {{"FORCE_COLOR", ""}});
  EXPECT_TRUE(styled(before)) << before.err;
}

}  // namespace
}  // namespace tavik::test
