// `tavik completion bash|zsh|fish` loaded into the real shells and asked what they complete
// where a person presses Tab; a shell that is not installed is reported as skipped. The scripts
// and the help come from one table: what --help lists is what completes.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "cli/cli_process.hpp"

namespace tavik::test {
namespace {

// The search covers only these three folders, not $PATH, and returns the first executable found.
// No result makes the calling test skip rather than fail.
std::optional<std::string> shell_path(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    const std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

struct Completion {
  std::string line;      // the words before the cursor, as typed
  // An empty expected string means the shell must offer nothing at that point.
  std::string expected;  // what the shell offers, space-separated, sorted
};

// Splitting on whitespace into a set removes repeats and puts the words in order, so the way each
// shell orders or repeats candidates does not matter. For example, "zsh  bash bash" becomes "bash
// zsh", and empty text stays "".
std::string sorted_words(const std::string& text) {
  std::istringstream in(text);
  std::set<std::string> words;
  for (std::string w; in >> w;) words.insert(w);
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Cases every shell must answer alike.
const std::vector<Completion> kCases = {
    {"tavik ", "chat completion help history schema statusline usage"},
    {"tavik us", "usage"},
    {"tavik usage ", "blocks daily monthly session weekly"},
    {"tavik usage --ag", "--agent"},
    {"tavik usage --agent ", "antigravity claude codex"},
    {"tavik usage daily --agent ", "claude codex"},
    {"tavik usage daily --b", "--breakdown"},
    {"tavik --home /tmp usage w", "weekly"},
    {"tavik history ", "show"},
    {"tavik history show abc --f", "--full"},
    {"tavik completion ", "bash fish zsh"},
    {"tavik completion bash ", ""},
    {"tavik --color ", "always auto never"},
    {"tavik chat --agent codex --mode read", "read-only"},
};

// A non-zero status fails the test, but the output is still written, so the later shell run shows
// what went wrong.
std::string script_file(TempDir& dir, const std::string& shell) {
  const CliRun r = run_cli({"completion", shell});
  EXPECT_EQ(r.status, 0) << r.err;
  return dir.write("tavik." + shell, r.out).string();
}

// The output of `shell -c program`, standard error with it.
std::string shell_output(const std::string& shell, const std::vector<std::string>& args, TempDir& dir) {
  // Every word is put in single quotes, and a quote inside it becomes '\'' (close, escaped quote,
  // reopen), so the program text reaches the shell unchanged. For example, it's becomes 'it'\''s'.
  std::vector<std::string> argv = {shell};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string command;
  for (const auto& a : argv) {
    command += "'";
    for (char c : a) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += "' ";
  }
  const auto out = dir.path() / "out.txt";
  // Standard error is merged into the file, so the shell's own complaints appear in the checked
  // lines and in failure messages. Every call overwrites the same out.txt.
  const int status = std::system((command + "> '" + out.string() + "' 2>&1").c_str());
  // An `exit 1` after a failed `source` or `complete -p` makes the status non-zero and fails here.
  EXPECT_EQ(status, 0) << read_file(out);
  return read_file(out);
}

TEST(TavikCompletion, BashCompletesCommandsOptionsAndValues) {
  auto bash = shell_path("bash");
  if (!bash) GTEST_SKIP() << "bash is not installed";
  TempDir dir;
  const std::string script = script_file(dir, "bash");
  // The t function splits the typed line into COMP_WORDS, adds an empty word when the line ends in
  // a space so the cursor sits on a new word, points COMP_CWORD at the last word, calls _tavik and
  // prints COMPREPLY.
  std::string program = "source '" + script + "' || exit 1\n"
                        "complete -p tavik || exit 1\n"
                        "t() { read -ra COMP_WORDS <<< \"$1\"; [[ $1 == *' ' ]] && COMP_WORDS+=(''); "
                        "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=(); _tavik; echo \"${COMPREPLY[*]}\"; }\n";
  // Each line goes inside single quotes, which is safe only because no case line contains a quote.
  for (const auto& c : kCases) program += "t '" + c.line + "'\n";
  const std::string out = shell_output(*bash, {"--norc", "--noprofile", "-c", program}, dir);
  std::istringstream lines(out);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line)) << out;
  // The first line of output comes from `complete -p` and proves the script registered _tavik for
  // tavik.
  EXPECT_EQ(line, "complete -F _tavik tavik");
  for (const auto& c : kCases) {
    ASSERT_TRUE(std::getline(lines, line)) << out;
    EXPECT_EQ(sorted_words(line), c.expected) << c.line;
  }
}

// What `tavik PATH --help` lists under "Options:" is what bash completes after `tavik PATH --`.
TEST(TavikCompletion, TheHelpAndTheCompletionListTheSameOptions) {
  auto bash = shell_path("bash");
  if (!bash) GTEST_SKIP() << "bash is not installed";
  TempDir dir;
  const std::string script = script_file(dir, "bash");
  const std::vector<std::string> paths = {"usage", "usage daily", "usage blocks", "history", "history show",
                                          "chat", "statusline", "schema", "completion", "help"};
  std::string program = "source '" + script + "' || exit 1\n";
  // With no space after "--", the word being completed is "--" itself, so _tavik offers every
  // option of that path.
  for (const auto& p : paths)
    program += "read -ra COMP_WORDS <<< 'tavik " + p + " --'; COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _tavik; "
               "echo \"${COMPREPLY[*]}\"\n";
  const std::string out = shell_output(*bash, {"--norc", "--noprofile", "-c", program}, dir);
  std::istringstream lines(out);
  for (const auto& p : paths) {
    std::string completed;
    ASSERT_TRUE(std::getline(lines, completed)) << out;
    std::vector<std::string> args = {"help"};
    std::istringstream words(p);
    for (std::string w; words >> w;) args.push_back(w);
    const CliRun help = run_cli(args);
    // The global options and --help are seeded here because the help prints them together on one
    // line, not one option per line.
    std::string listed = "--engine --home --profile --color --help";
    std::istringstream help_lines(help.out);
    bool in_options = false;
    // After "Options:", each line starting with two spaces and "--" adds its first word. For
    // example, "  --since DATE ..." adds "--since"; the shared-options line is skipped because it
    // is already seeded.
    for (std::string l; std::getline(help_lines, l);) {
      if (l == "Options:") in_options = true;
      else if (in_options && l.starts_with("  --") && !l.starts_with("  --engine PATH, --home DIR"))
        listed += " " + l.substr(2, l.find(' ', 2) - 2);
    }
    EXPECT_EQ(sorted_words(completed), sorted_words(listed)) << p;
  }
}

TEST(TavikCompletion, ZshLoadsTheScriptAndCompletes) {
  auto zsh = shell_path("zsh");
  if (!zsh) GTEST_SKIP() << "zsh is not installed";
  TempDir dir;
  // The zsh program runs compinit with -u to skip the insecure-folder check and -D to write no
  // dump file. $_comps[tavik] shows which function got bound. The stubs print candidates instead
  // of offering them, and t keeps only the words that start with the current word, as zsh would
  // filter them.
  const std::string script = script_file(dir, "zsh");
  // Loaded as a person loads it (compinit, then the script); then its function is run with the
  // completion builtins standing in, so what it would offer can be read.
  std::string program =
      "autoload -U compinit && compinit -u -D || exit 1\n"
      "source '" + script + "' || exit 1\n"
      "print -r -- \"loaded $_comps[tavik]\"\n"
      "_describe() { local name=$4 e out=''; for e in \"${(@P)name}\"; do out+=\"${e%%:*} \"; done; print -r -- $out; }\n"
      "compadd() { [[ $1 == -- ]] && shift; print -r -- \"$*\"; }\n"
      "_files() { print -r -- \"files $*\"; }\n"
      "compset() { return 0; }\n"
      "t() { words=(${(z)1}); [[ $1 == *' ' ]] && words+=(''); CURRENT=${#words}; local r; r=$(_tavik); "
      "local -a w; w=(${(z)r}); local p=${words[CURRENT]}; print -r -- ${(j: :)${(M)w:#${p}*}}; }\n";
  for (const auto& c : kCases) program += "t '" + c.line + "'\n";
  // After --cwd the script must hand over to `_files -/`, which completes folders only.
  program += "t 'tavik chat --cwd '\n";
  // -f starts zsh without any startup files, so no user setup changes the result.
  const std::string out = shell_output(*zsh, {"-f", "-c", program}, dir);
  std::istringstream lines(out);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line)) << out;
  EXPECT_EQ(line, "loaded _tavik") << out;
  for (const auto& c : kCases) {
    ASSERT_TRUE(std::getline(lines, line)) << out;
    EXPECT_EQ(sorted_words(line), c.expected) << c.line << "\n" << out;
  }
  ASSERT_TRUE(std::getline(lines, line)) << out;
  // The stub prints "files" followed by its arguments, so "-/" shows a folder-only completion was
  // asked for.
  EXPECT_EQ(line, "files -/") << "a folder";
}

TEST(TavikCompletion, FishLoadsTheScriptAndCompletes) {
  auto fish = shell_path("fish");
  if (!fish) GTEST_SKIP() << "fish is not installed";
  TempDir dir;
  const std::string script = script_file(dir, "fish");
  std::string program = "source '" + script + "'; or exit 1\n";
  // `complete -C` prints each candidate with a tab and a description. The replace removes
  // everything from the tab on, and the join puts the candidates on one line per case.
  for (const auto& c : kCases)
    program += "echo (complete -C '" + c.line + "' | string replace -r '\\t.*' '' | string join ' ')\n";
  // --no-config keeps the user's fish setup out of the result.
  const std::string out = shell_output(*fish, {"--no-config", "-c", program}, dir);
  std::istringstream lines(out);
  std::string line;
  for (const auto& c : kCases) {
    ASSERT_TRUE(std::getline(lines, line)) << out;
    EXPECT_EQ(sorted_words(line), c.expected) << c.line << "\n" << out;
  }
}

}  // namespace
}  // namespace tavik::test
