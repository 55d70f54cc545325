/*
 * Describes tavik's command-line interface as one static tree of CommandSpec and OptionSpec
 * values, and derives from it the help pages, "did you mean" hints and completion scripts for
 * bash, zsh and fish. build_root assembles the tree once, and root_command and global_options hand
 * out references to it. find_command, options_of and help_text look commands and options up in
 * that tree. The completion generators flatten it with walk into space-separated paths such as
 * "usage daily", then emit shell code that replays the same walk over the typed words. Help and
 * completion therefore never need separate tables.
 */
#include "cli/commands.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace tavik::cli {

namespace {

// Agent names offered as choices by every --agent option except the reports' own, which take
// kLogAgents.
const std::vector<std::string> kAllAgents = {"claude", "codex", "antigravity"};
const std::vector<std::string> kLogAgents = {"claude", "codex"};
const std::vector<std::string> kReportNames = {"daily", "weekly", "monthly", "session", "blocks"};
const std::vector<std::string> kModeWords = {"approve", "acceptEdits", "plan", "bypass", "workspace-write",
                                             "read-only", "accept-edits"};
// Appended to each subcommand's help in place of the global options, which only the root help
// lists in full.
constexpr const char* kCommonLine = "  --engine PATH, --home DIR, --profile DIR, --color WHEN   see 'tavik --help'\n";

// An empty value string marks an option that takes no argument; valued_names, help labels and
// every completion generator test for exactly that.
OptionSpec flag(std::string name, std::string help) { return OptionSpec{std::move(name), "", std::move(help), {}}; }

// The completion kind defaults to Nothing, so the shells offer no words for this option's value.
OptionSpec valued(std::string name, std::string value, std::string help, Complete complete = Complete::Nothing) {
  return OptionSpec{std::move(name), std::move(value), std::move(help), {}, complete};
}

// Choices both fill the value list and select Complete::Choices, so the shells offer exactly these
// words.
OptionSpec choice(std::string name, std::string value, std::string help, std::vector<std::string> choices) {
  return OptionSpec{std::move(name), std::move(value), std::move(help), std::move(choices), Complete::Choices};
}

// Shared by all five report subcommands; their --agent accepts only the log-reading agents, not
// the full kAllAgents list.
std::vector<OptionSpec> report_options() {
  return {
      choice("--agent", "NAME", "claude (default) or codex", kLogAgents),
      valued("--since", "DATE", "the first day counted, YYYY-MM-DD or YYYYMMDD (default: the oldest log)"),
      valued("--until", "DATE", "the last day counted, included (default: no end)"),
      valued("--timezone", "ZONE",
             "the IANA time zone that days, weeks and months follow, such as Europe/Berlin\n"
             "or UTC (default: the local zone)"),
      valued("--project", "DIR|NAME",
             "only this project: its folder (absolute, or starting with . or ..), or its\n"
             "name as 'tavik usage' shows it (work/app)",
             Complete::Directory),
      flag("--breakdown", "a line per model under each row"),
      flag("--json", "print the report as JSON (its fields are in the README)"),
  };
}

// Builds one report subcommand; its description gains a fixed trailer and its options come from
// report_options.
CommandSpec report(std::string name, std::string summary, std::string description) {
  CommandSpec c;
  // The second synopsis line is indented by name.size() + 13 spaces, the length of "tavik usage "
  // plus the name plus one space; help_text adds "Usage: " to the first line, and the seven
  // leading spaces match that. For "daily" that is 18 spaces, so the continued options line up
  // under "[--since".
  c.synopsis = "tavik usage " + name +
               " [--since DATE] [--until DATE] [--timezone ZONE] [--project DIR|NAME]\n"
               "       " + std::string(name.size() + 13, ' ') + "[--breakdown] [--agent claude|codex] [--json]";
  c.name = std::move(name);
  c.summary = std::move(summary);
  c.description = std::move(description) +
                  "\n\nEvery log on disk is read (not only the last 30 days); the last line is the total.\n"
                  "Models are shown by their full names.";
  c.options = report_options();
  return c;
}

// Called only through root_command, which keeps the result in a static, so the tree is built once
// and pointers into it stay valid.
CommandSpec build_root() {
  CommandSpec root;
  root.name = "tavik";
  root.synopsis = "tavik COMMAND [OPTIONS]";
  root.description = "The Tavik engine from a terminal.";
  root.subcommand_title = "Commands";
  root.options = {flag("--version", "print tavik's version")};

  CommandSpec usage;
  usage.name = "usage";
  usage.summary = "token use, cost and rate limits; reports by day, week, month, session or block";
  usage.synopsis =
      "tavik usage [--agent claude|codex|antigravity] [--json]\n"
      "       tavik usage daily|weekly|monthly|session|blocks [OPTIONS]";
  usage.description =
      "Token use and cost of one agent over today, the last 7 days and the last 30 days, by model\n"
      "and by project, the account's rate-limit windows, and a bar chart of the last 30 days.\n"
      "Read from the agent's own logs by the engine. A report (below) shows any range, a row per\n"
      "day, week, month, session or 5-hour block; 'tavik usage REPORT --help' tells its options.";
  usage.subcommand_title = "Reports";
  usage.options = {
      choice("--agent", "NAME", "claude (default), codex or antigravity", kAllAgents),
      flag("--json", "print the statistics as JSON (its fields are in the README)"),
  };
  usage.subcommands = {
      report("daily", "a row per day", "Token use and cost a day per row, in the time zone asked for."),
      report("weekly", "a row per week (from Monday)",
             "Token use and cost a week per row; a week starts on Monday and is named by that date."),
      report("monthly", "a row per month", "Token use and cost a month per row."),
      report("session", "a row per session",
             "Token use and cost per session, the one active last at the bottom, with its project and\n"
             "the time of its last message."),
      report("blocks", "a row per 5-hour billing block, with the burn rate",
             "Token use and cost per 5-hour billing block of Claude Code (a block starts at the full\n"
             "hour of the first message after the last block ended). The active block also shows how\n"
             "fast it is spending (the burn rate) and where it will end at that pace (the projection)."),
  };

  CommandSpec history;
  history.name = "history";
  history.summary = "past sessions of the agents, and their transcripts";
  history.synopsis =
      "tavik history [--agent claude|codex|antigravity] [--project DIR] [--json]\n"
      "       tavik history show ID [--agent claude|codex|antigravity] [--project DIR] [--full] [--no-pager] [--json]";
  history.description =
      "Lists the agents' recent sessions, newest first (at most 120), or shows one session's\n"
      "transcript. ID is a session id as listed, or the start of one.";
  history.subcommand_title = "Commands";
  history.options = {
      choice("--agent", "NAME", "only this agent's sessions: claude, codex or antigravity", kAllAgents),
      valued("--project", "DIR", "only sessions that ran in this folder", Complete::Directory),
      flag("--json", "print the list as JSON (its fields are in the README)"),
  };
  CommandSpec show;
  show.name = "show";
  show.summary = "one session's transcript";
  show.synopsis = "tavik history show ID [--agent claude|codex|antigravity] [--project DIR] [--full] [--no-pager] [--json]";
  show.description =
      "Shows the transcript of one session, oldest first: the prompts, the answers, the tool calls\n"
      "as one line each with the start of their results. ID is a session id as 'tavik history'\n"
      "lists it, or the start of one. On a terminal the text goes through $PAGER (less); when the\n"
      "pager cannot start, the text is printed.";
  show.options = {
      choice("--agent", "NAME", "look for the session among this agent's only", kAllAgents),
      valued("--project", "DIR", "the folder the session ran in (helps to find older sessions)", Complete::Directory),
      flag("--full", "show thinking and tool results whole, not their first lines"),
      flag("--no-pager", "write the transcript straight to standard output"),
      flag("--json", "print the session and its blocks as JSON (its fields are in the README)"),
  };
  history.subcommands = {show};

  CommandSpec chat;
  chat.name = "chat";
  chat.summary = "a conversation with an agent";
  chat.synopsis = "tavik chat --agent claude|codex|antigravity [--cwd DIR] [--mode MODE] [OPTIONS]";
  chat.description =
      "A conversation with an agent, line by line: type a message and press Enter. The answer\n"
      "streams in as it comes, tool calls show as one line each, and the agent's requests for\n"
      "permission and its questions are answered at a prompt. A permission request shows all it\n"
      "would approve, every line of a command and every field of a tool's input; a long value is\n"
      "folded after its first lines, and ? shows it whole.\n"
      "\n"
      "Ctrl-C interrupts the turn; a second Ctrl-C (or Ctrl-C while idle) ends the session with\n"
      "status 130, Ctrl-D or /quit with status 0. /mode MODE changes the permission mode.";
  // Uses valued with Complete::Choices instead of choice, so choices stays empty and
  // offered_values falls back to suggestions; the shells still offer kModeWords, which mixes the
  // modes of all three agents.
  OptionSpec mode = valued("--mode", "MODE",
                           "permission mode; claude: approve (default), acceptEdits, plan, bypass;\n"
                           "codex: workspace-write (default), read-only, bypass;\n"
                           "antigravity: accept-edits (default), plan, bypass",
                           Complete::Choices);
  // Completion offers these words for --mode.
  mode.suggestions = kModeWords;
  chat.options = {
      choice("--agent", "NAME", "claude, codex or antigravity (required)", kAllAgents),
      valued("--cwd", "DIR", "the folder the agent works in (default: the current folder)", Complete::Directory),
      mode,
      valued("--model", "NAME", "the model to ask for"),
      valued("--resume", "ID", "go on with an earlier session of the agent (see 'tavik history')"),
      valued("--idle", "SECONDS", "put the agent to sleep after that many idle seconds (at least 30);\n"
                                  "the next message wakes it on the same session"),
      valued("--executable", "PATH", "the agent's program (default: claude, codex or agy found on PATH)", Complete::File),
  };

  CommandSpec statusline;
  statusline.name = "statusline";
  statusline.summary = "the status line of Claude Code: model, costs, the 5-hour block";
  statusline.synopsis = "tavik statusline [--timezone ZONE]";
  statusline.description =
      "What Claude Code runs for its status line. Reads the JSON Claude Code writes on standard\n"
      "input (the session, the model, the folder) and prints one line: the model, the session's\n"
      "cost, today's cost, the active 5-hour block's cost and the time left in it, and the burn\n"
      "rate. Set it up in ~/.claude/settings.json:\n"
      "\n"
      "  \"statusLine\": {\"type\": \"command\", \"command\": \"tavik statusline\"}";
  statusline.options = {
      valued("--timezone", "ZONE", "the IANA time zone that 'today' follows (default: the local zone)"),
  };

  CommandSpec schema;
  schema.name = "schema";
  schema.summary = "the JSON Schema of the engine's frame protocol";
  schema.synopsis = "tavik schema";
  schema.description = "Prints the JSON Schema of the engine's frame protocol: every request, reply and event.";

  CommandSpec completion;
  completion.name = "completion";
  completion.summary = "the completion script of a shell: bash, zsh or fish";
  completion.synopsis = "tavik completion bash|zsh|fish";
  completion.description =
      "Prints the shell's completion script for tavik. Load it with\n"
      "  bash:  source <(tavik completion bash)\n"
      "         or save it as ~/.local/share/bash-completion/completions/tavik\n"
      "  zsh:   source <(tavik completion zsh)   (after compinit)\n"
      "         or save it as _tavik in a folder of $fpath\n"
      "  fish:  tavik completion fish | source\n"
      "         or save it as ~/.config/fish/completions/tavik.fish";
  // These words are offered for completion after "completion" through offered_words, alongside any
  // subcommand names.
  completion.words = kShells;

  CommandSpec help;
  help.name = "help";
  help.summary = "the help of a command: tavik help usage daily";
  help.synopsis = "tavik help [COMMAND [SUBCOMMAND]]";
  help.description = "Shows the help of a command, as 'tavik COMMAND --help' does.";

  // The commands are copied into the root here, so "help" gets its words below from this final
  // list, not from the locals.
  root.subcommands = {usage, history, chat, statusline, schema, completion, help};
  // Gives "help" the names of every other top-level command as completion words; the loop changes
  // only the last element's words vector, never root.subcommands itself.
  for (const auto& c : root.subcommands)
    if (c.name != "help") root.subcommands.back().words.push_back(c.name);
  return root;
}

// Restricted Damerau-Levenshtein distance: a swap of two neighbours counts as one slip.
size_t distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Adds the transposition case: when the last two characters are swapped neighbours, reach
      // d[i][j] from two steps back at cost 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// Strips every leading dash, so "--brekdown" and "breakdown" are compared on their letters alone.
std::string_view bare(std::string_view word) {
  while (!word.empty() && word.front() == '-') word.remove_prefix(1);
  return word;
}

// The option column of a help text: "  --name VALUE" padded, then the help, its later lines
// under the first.
std::string option_lines(const std::vector<const OptionSpec*>& options, bool short_help) {
  size_t width = 0;
  auto label = [&](const OptionSpec& o) {
    // Only the root help passes short_help, so only there does --help show as "-h, --help".
    std::string l = (o.name == "--help" && short_help ? "-h, " : "") + o.name;
    if (!o.value.empty()) l += " " + o.value;
    return l;
  };
  for (const auto* o : options) width = std::max(width, label(*o).size());
  std::string out;
  for (const auto* o : options) {
    std::string l = label(*o);
    std::string text = "  " + l + std::string(width - l.size() + 3, ' ');
    const std::string indent(2 + width + 3, ' ');
    size_t start = 0;
    bool first = true;
    // Uses <= so that empty help still prints the label once. Each '\n' in help starts a new
    // indented line, and a trailing '\n' yields a final empty-text line.
    while (start <= o->help.size()) {
      size_t nl = o->help.find('\n', start);
      if (nl == std::string::npos) nl = o->help.size();
      out += (first ? text : indent) + o->help.substr(start, nl - start) + "\n";
      first = false;
      start = nl + 1;
    }
  }
  return out;
}

// Hidden commands are left out of both the width and the lines, so they neither show nor widen the
// column.
std::string command_lines(const std::vector<CommandSpec>& commands) {
  size_t width = 0;
  for (const auto& c : commands)
    if (!c.hidden) width = std::max(width, c.name.size());
  std::string out;
  for (const auto& c : commands)
    if (!c.hidden) out += "  " + c.name + std::string(width - c.name.size() + 3, ' ') + c.summary + "\n";
  return out;
}

// ---- completion scripts ----

struct Node {
  // Space-separated command names from the root down; the root's path is empty.
  std::string path;  // "", "usage", "usage daily"
  const CommandSpec* command;
};

// Walks the tree in pre-order, so a command's Node comes before its subcommands' Nodes. Each
// child's path is the parent's path plus its own name.
void walk(const CommandSpec& c, const std::string& path, std::vector<Node>& out) {
  out.push_back(Node{path, &c});
  for (const auto& s : c.subcommands) walk(s, path.empty() ? s.name : path + " " + s.name, out);
}

std::vector<Node> nodes() {
  std::vector<Node> out;
  walk(root_command(), "", out);
  return out;
}

std::string joined(const std::vector<std::string>& words, const std::string& sep = " ") {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : sep) + w;
  return out;
}

// Lists the command's own options and then the globals. --version is kept only for the root
// command itself, compared by address.
std::vector<std::string> option_names(const CommandSpec& c) {
  std::vector<std::string> names;
  for (const auto* o : options_of(c)) names.push_back(o->name);
  if (&c != &root_command()) names.erase(std::remove(names.begin(), names.end(), "--version"), names.end());
  return names;
}

// Every option name that takes a value anywhere in the tree, deduplicated and sorted by the set.
// The shell scripts use this list to skip the word after such an option while walking.
std::vector<std::string> valued_names() {
  std::set<std::string> names;
  for (const auto& n : nodes())
    for (const auto* o : options_of(*n.command))
      if (!o->value.empty()) names.insert(o->name);
  return {names.begin(), names.end()};
}

// Prefers explicit choices; otherwise offers the suggestions, as --mode does.
std::vector<std::string> offered_values(const OptionSpec& o) { return o.choices.empty() ? o.suggestions : o.choices; }

// Words valid where a new positional word starts: visible subcommand names first, then the
// command's extra words.
std::vector<std::string> offered_words(const CommandSpec& c) {
  std::vector<std::string> words;
  for (const auto& s : c.subcommands)
    if (!s.hidden) words.push_back(s.name);
  words.insert(words.end(), c.words.begin(), c.words.end());
  return words;
}

// Text for a shell's single-quoted string.
std::string single_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// With no '\n', find returns npos and substr takes the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Emits a bash function that replays the command walk over COMP_WORDS. In it, at holds the path
// reached, prev the option whose value is being typed, and extra the number of positional words
// after at. After that, option values are completed first, then option names when the word starts
// with '-', then subcommands and words.
std::string bash_script() {
  const auto all = nodes();
  std::string s =
      "# bash completion for tavik; made by 'tavik completion bash' from the same table as its help.\n"
      "_tavik() {\n"
      "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"\" at=\"\" i w skip=\"\" extra=0 words=\"\"\n"
      "  ((COMP_CWORD > 0)) && prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
      "  # bash splits --name=value at '=': complete the value of --name.\n"
      "  if [[ $cur == \"=\" ]]; then prev=\"${COMP_WORDS[COMP_CWORD-1]}\"; cur=\"\";\n"
      "  elif [[ $prev == \"=\" ]] && ((COMP_CWORD > 1)); then prev=\"${COMP_WORDS[COMP_CWORD-2]}\"; fi\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    w=\"${COMP_WORDS[i]}\"\n"
      "    if [[ -n $skip ]]; then skip=\"\"; continue; fi\n"
      "    if [[ $w == \"=\" ]]; then skip=1; continue; fi\n"
      "    case \"$w\" in\n"
      "      " + joined(valued_names(), "|") + ")\n"
      "        [[ ${COMP_WORDS[i+1]} != \"=\" ]] && skip=1 ;;\n"
      "      -*) ;;\n"
      "      *)\n"
      "        case \"$at/$w\" in\n";
  // One case arm per non-root command, matched on "parent/name": at="usage" and w="daily" give
  // "usage/daily" and move at to "usage daily". Top-level commands match "/name". Once a
  // positional word has been counted, later command names only increase extra.
  for (const auto& n : all) {
    if (n.path.empty()) continue;
    const size_t space = n.path.rfind(' ');
    const std::string parent = space == std::string::npos ? "" : n.path.substr(0, space);
    const std::string name = space == std::string::npos ? n.path : n.path.substr(space + 1);
    s += "          \"" + parent + "/" + name + "\") if ((extra == 0)); then at=\"" + n.path + "\"; else extra=$((extra + 1)); fi ;;\n";
  }
  s +=
      "          *) extra=$((extra + 1)) ;;\n"
      "        esac ;;\n"
      "    esac\n"
      "  done\n"
      "  COMPREPLY=()\n"
      "  case \"$at|$prev\" in\n";
  // Option values: a command's own options first, then the ones every command takes.
  auto value_case = [&](const std::string& pattern, const OptionSpec& o) {
    std::string action;
    switch (o.complete) {
      // Joins the offered words into one single-quoted compgen -W list, filtered by the current
      // word.
      case Complete::Choices:
        action = "COMPREPLY=($(compgen -W " + single_quoted(joined(offered_values(o))) + " -- \"$cur\"))";
        break;
      case Complete::Directory:
        action = "compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -d -- \"$cur\"))";
        break;
      case Complete::File:
        action = "compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- \"$cur\"))";
        break;
      case Complete::Nothing:
        // No words are offered, but the return still stops the option names and subcommands below
        // from being offered as a value.
        action = ":";
        break;
    }
    s += "    " + pattern + ") " + action + "; return ;;\n";
  };
  for (const auto& n : all)
    for (const auto& o : n.command->options)
      if (!o.value.empty()) value_case("\"" + n.path + "|" + o.name + "\"", o);
  for (const auto& o : global_options())
    if (!o.value.empty()) value_case("*\"|" + o.name + "\"", o);
  s +=
      "  esac\n"
      "  if [[ $cur == -* ]]; then\n"
      "    case \"$at\" in\n";
  // Every node gets an arm, the root included under the empty path; option_names drops --version
  // below the root.
  for (const auto& n : all) s += "      \"" + n.path + "\") words=" + single_quoted(joined(option_names(*n.command))) + " ;;\n";
  s +=
      "    esac\n"
      "  elif ((extra == 0)); then\n"
      "    case \"$at\" in\n";
  for (const auto& n : all) {
    const auto words = offered_words(*n.command);
    // Commands with neither subcommands nor words get no arm, so words stays empty and COMPREPLY
    // stays empty.
    if (!words.empty()) s += "      \"" + n.path + "\") words=" + single_quoted(joined(words)) + " ;;\n";
  }
  s +=
      "    esac\n"
      "  fi\n"
      "  [[ -n $words ]] && COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
      "  return 0\n"
      "}\n"
      "complete -F _tavik tavik\n";
  return s;
}

// zsh: the same walk as bash over `words`, then compadd with descriptions.
std::string zsh_entry(const std::string& word, const std::string& description) {
  std::string w;
  for (char c : word) w += c == ':' ? std::string("\\:") : std::string(1, c);
  return single_quoted(w + ":" + first_line(description));
}

// Follows the same walk as bash_script, over zsh's 1-based words array, where words[1] is "tavik";
// the loop therefore starts at 2. zsh does not split --name=value into separate words, so such a
// word matches -* and skips nothing. Its value is found later from cur with compset.
std::string zsh_script() {
  const auto all = nodes();
  std::string s =
      "#compdef tavik\n"
      "# zsh completion for tavik; made by 'tavik completion zsh' from the same table as its help.\n"
      "_tavik() {\n"
      "  local cur=\"${words[CURRENT]}\" at=\"\" w skip=\"\" extra=0 i opt\n"
      "  local -a entries\n"
      "  for ((i = 2; i < CURRENT; i++)); do\n"
      "    w=\"${words[i]}\"\n"
      "    if [[ -n $skip ]]; then skip=\"\"; continue; fi\n"
      "    case \"$w\" in\n"
      "      " + joined(valued_names(), "|") + ") skip=1 ;;\n"
      "      -*) ;;\n"
      "      *)\n"
      "        case \"$at/$w\" in\n";
  for (const auto& n : all) {
    if (n.path.empty()) continue;
    const size_t space = n.path.rfind(' ');
    const std::string parent = space == std::string::npos ? "" : n.path.substr(0, space);
    const std::string name = space == std::string::npos ? n.path : n.path.substr(space + 1);
    s += "          \"" + parent + "/" + name + "\") if ((extra == 0)); then at=\"" + n.path +
         "\"; else extra=$((extra + 1)); fi ;;\n";
  }
  s +=
      "          *) extra=$((extra + 1)) ;;\n"
      "        esac ;;\n"
      "    esac\n"
      "  done\n"
      "  # The value of an option: the word after it, or after its '='.\n"
      "  opt=\"\"\n"
      "  if [[ $cur == --*=* ]]; then opt=\"${cur%%=*}\"; compset -P '*='; cur=\"${cur#*=}\";\n"
      "  elif ((CURRENT > 2)); then opt=\"${words[CURRENT-1]}\"; fi\n"
      "  case \"$at|$opt\" in\n";
  // Same arm order as bash: a command's own options before the wildcard arms for global options.
  auto value_case = [&](const std::string& pattern, const OptionSpec& o) {
    std::string action;
    switch (o.complete) {
      case Complete::Choices: {
        std::string list;
        // Each choice is quoted on its own and passed to compadd after "--", so a choice starting
        // with '-' is not read as a compadd flag.
        for (const auto& v : offered_values(o)) list += " " + single_quoted(v);
        action = "compadd --" + list;
        break;
      }
      case Complete::Directory:
        action = "_files -/";
        break;
      case Complete::File:
        action = "_files";
        break;
      case Complete::Nothing:
        action = ":";
        break;
    }
    s += "    " + pattern + ") " + action + "; return ;;\n";
  };
  for (const auto& n : all)
    for (const auto& o : n.command->options)
      if (!o.value.empty()) value_case("\"" + n.path + "|" + o.name + "\"", o);
  for (const auto& o : global_options())
    if (!o.value.empty()) value_case("*\"|" + o.name + "\"", o);
  s +=
      "  esac\n"
      "  if [[ $cur == -* ]]; then\n"
      "    case \"$at\" in\n";
  for (const auto& n : all) {
    std::string list;
    for (const auto* o : options_of(*n.command)) {
      // Mirrors option_names: --version is offered only at the root, whose path is empty.
      if (o->name == "--version" && !n.path.empty()) continue;
      list += " " + zsh_entry(o->name, o->help);
    }
    s += "      \"" + n.path + "\") entries=(" + list + ") ;;\n";
  }
  s +=
      "    esac\n"
      "    _describe -t options 'option' entries\n"
      "  elif ((extra == 0)); then\n"
      "    case \"$at\" in\n";
  for (const auto& n : all) {
    std::string list;
    for (const auto& sub : n.command->subcommands)
      if (!sub.hidden) list += " " + zsh_entry(sub.name, sub.summary);
    // Under "help", each word names a command, and its entry takes that command's summary as the
    // description. Elsewhere the word describes itself.
    for (const auto& w : n.command->words) {
      const CommandSpec* described = nullptr;
      // The command is looked up only when the node is "help"; otherwise described stays null.
      for (const auto& c : root_command().subcommands)
        if (c.name == w && n.command->name == "help") described = &c;
      list += " " + zsh_entry(w, described ? described->summary : w);
    }
    if (!list.empty()) s += "      \"" + n.path + "\") entries=(" + list + ") ;;\n";
  }
  // When the file is autoloaded from $fpath, the function runs directly for this first call. When
  // it is sourced, it is registered with compdef instead.
  s +=
      "    esac\n"
      "    ((${#entries})) && _describe -t words 'tavik' entries\n"
      "  fi\n"
      "  return 0\n"
      "}\n"
      "if [[ \"${zsh_eval_context[-1]}\" == loadautofunc ]]; then\n"
      "  _tavik \"$@\"\n"
      "else\n"
      "  compdef _tavik tavik\n"
      "fi\n";
  return s;
}

// Fish conditions call __tavik_path, which repeats the walk and prints the path reached and the
// count of extra words. __tavik_at tests only the path; __tavik_fresh also requires no extra
// words, so subcommands and words are offered only before any positional argument. The script
// first erases existing tavik completions and turns off default file completion.
std::string fish_script() {
  const auto all = nodes();
  std::string s =
      "# fish completion for tavik; made by 'tavik completion fish' from the same table as its help.\n"
      "# __tavik_path prints the command the line has reached (\"usage daily\"), then the number\n"
      "# of other words after it.\n"
      "function __tavik_path\n"
      "    set -l words (commandline -opc)\n"
      "    set -e words[1]\n"
      "    set -l at ''\n"
      "    set -l skip 0\n"
      "    set -l extra 0\n"
      "    for w in $words\n"
      "        if test $skip = 1\n"
      "            set skip 0\n"
      "            continue\n"
      "        end\n"
      "        switch $w\n"
      "            case " + joined(valued_names()) + "\n"
      "                set skip 1\n"
      "            case '-*'\n"
      "            case '*'\n"
      "                switch \"$at/$w\"\n";
  for (const auto& n : all) {
    if (n.path.empty()) continue;
    const size_t space = n.path.rfind(' ');
    const std::string parent = space == std::string::npos ? "" : n.path.substr(0, space);
    const std::string name = space == std::string::npos ? n.path : n.path.substr(space + 1);
    // Each arm is single-quoted for fish's switch; parent "" gives patterns such as '/usage'.
    s += "                    case " + single_quoted(parent + "/" + name) + "\n"
         "                        if test $extra = 0\n"
         "                            set at " + single_quoted(n.path) + "\n"
         "                        else\n"
         "                            set extra (math $extra + 1)\n"
         "                        end\n";
  }
  s +=
      "                    case '*'\n"
      "                        set extra (math $extra + 1)\n"
      "                end\n"
      "        end\n"
      "    end\n"
      "    echo $at\n"
      "    echo $extra\n"
      "end\n"
      "function __tavik_at -a want\n"
      "    set -l got (__tavik_path)\n"
      "    test \"$got[1]\" = \"$want\"\n"
      "end\n"
      "function __tavik_fresh -a want\n"
      "    set -l got (__tavik_path)\n"
      "    test \"$got[1]\" = \"$want\" -a \"$got[2]\" = 0\n"
      "end\n"
      "complete -c tavik -e\n"
      "complete -c tavik -f\n";
  // An empty condition adds no -n, so the option is offered after every command. -x takes an
  // argument with no file completion, -r -F takes an argument with file completion, and -l gets
  // the name without its two dashes.
  auto option_line = [&](const std::string& condition, const OptionSpec& o) {
    std::string line = "complete -c tavik";
    if (!condition.empty()) line += " -n " + single_quoted(condition);
    if (o.name == "--help") line += " -s h";
    line += " -l " + o.name.substr(2);
    if (!o.value.empty()) {
      switch (o.complete) {
        case Complete::Choices:
          line += " -x -a " + single_quoted(joined(offered_values(o)));
          break;
        case Complete::Directory:
          line += " -x -a '(__fish_complete_directories)'";
          break;
        case Complete::File:
          line += " -r -F";
          break;
        case Complete::Nothing:
          line += " -x";
          break;
      }
    }
    s += line + " -d " + single_quoted(first_line(o.help)) + "\n";
  };
  // Global options are emitted once with no condition, since they apply everywhere.
  for (const auto& o : global_options()) option_line("", o);
  for (const auto& n : all) {
    // Quoted twice: the inner quotes protect the path inside the condition, and the outer quotes
    // make the condition one argument to complete -n.
    const std::string at = "__tavik_at " + single_quoted(n.path);
    for (const auto& o : n.command->options) option_line(at, o);
    for (const auto& sub : n.command->subcommands)
      if (!sub.hidden)
        s += "complete -c tavik -n " + single_quoted("__tavik_fresh " + single_quoted(n.path)) + " -a " +
             single_quoted(sub.name) + " -d " + single_quoted(sub.summary) + "\n";
    for (const auto& w : n.command->words)
      s += "complete -c tavik -n " + single_quoted("__tavik_fresh " + single_quoted(n.path)) + " -a " + single_quoted(w) +
           "\n";
  }
  return s;
}

}  // namespace

// A function-local static, initialised once on first use, so references and pointers into the tree
// stay valid for the whole program.
const CommandSpec& root_command() {
  static const CommandSpec root = build_root();
  return root;
}

const std::vector<OptionSpec>& global_options() {
  // Static like the root, so the OptionSpec pointers that options_of and find_option hand out stay
  // valid.
  static const std::vector<OptionSpec> options = {
      valued("--engine", "PATH", "the tavik-engine binary (default: the one beside tavik)", Complete::File),
      valued("--home", "DIR", "the home folder whose agent files are read (default: $HOME)", Complete::Directory),
      valued("--profile", "DIR", "the engine's profile folder (default: ~/.local/share/tavik-engine/profile)",
             Complete::Directory),
      choice("--color", "WHEN",
             "auto (default: on a terminal whose TERM is not dumb), always or never;\n"
             "FORCE_COLOR (on, or off when 0) and NO_COLOR (off) stand for auto",
             {"auto", "always", "never"}),
      flag("--help", "show help (also after a command: tavik usage --help)"),
  };
  return options;
}

// Follows the path one name at a time from the root: an empty path returns the root, and any
// unknown name returns nullptr. With duplicate names the last match wins, because the loop does
// not stop at the first.
const CommandSpec* find_command(const std::vector<std::string>& path) {
  const CommandSpec* at = &root_command();
  for (const auto& name : path) {
    const CommandSpec* next = nullptr;
    for (const auto& s : at->subcommands)
      if (s.name == name) next = &s;
    if (!next) return nullptr;
    at = next;
  }
  return at;
}

// The command's own options come before the globals, so find_option, which returns the first
// match, prefers a command's option over a global of the same name.
std::vector<const OptionSpec*> options_of(const CommandSpec& command) {
  std::vector<const OptionSpec*> out;
  for (const auto& o : command.options) out.push_back(&o);
  for (const auto& o : global_options()) out.push_back(&o);
  return out;
}

const OptionSpec* find_option(const std::vector<const OptionSpec*>& options, std::string_view name) {
  for (const auto* o : options)
    if (o->name == name) return o;
  return nullptr;
}

// Returns an empty string for an unknown path. The root page lists the global options and then its
// own (--version) under one heading, with "-h, --help". A subcommand page lists only its own
// options and ends with kCommonLine.
std::string help_text(const std::vector<std::string>& path) {
  const CommandSpec* c = find_command(path);
  if (!c) return "";
  std::string out = "Usage: " + c->synopsis + "\n\n" + c->description + "\n";
  std::vector<CommandSpec> listed;
  for (const auto& s : c->subcommands)
    if (!s.hidden) listed.push_back(s);
  if (!listed.empty()) out += "\n" + c->subcommand_title + ":\n" + command_lines(listed);
  if (path.empty()) {
    std::vector<const OptionSpec*> options;
    for (const auto& o : global_options()) options.push_back(&o);
    for (const auto& o : c->options) options.push_back(&o);
    out += "\nOptions for every command:\n" + option_lines(options, true);
    return out;
  }
  std::vector<const OptionSpec*> own;
  for (const auto& o : c->options) own.push_back(&o);
  if (!own.empty()) out += "\nOptions:\n" + option_lines(own, false);
  // Without own options the "Options:" heading is still written, so kCommonLine never appears
  // without a heading.
  out += (own.empty() ? "\nOptions:\n" : "") + std::string(kCommonLine);
  return out;
}

// Two tries. First, the known word at the smallest edit distance, if it is not an exact match and
// within 1, 2 or 3 edits for words of up to 3, up to 6 or more letters. Second, the one known word
// that the typed word (at least 3 letters) starts. For "--brekdown" against "--breakdown", the
// bare words differ by one insertion, which is within 3 for 8 letters.
std::optional<std::string> nearest(std::string_view word, const std::vector<std::string>& known) {
  const std::string_view w = bare(word);
  if (w.empty()) return std::nullopt;
  // Among equally near words, one that starts as the slip does: a first letter is seldom wrong.
  std::optional<std::string> best;
  size_t best_distance = SIZE_MAX;
  bool best_same_start = false;
  for (const auto& k : known) {
    const size_t d = distance(w, bare(k));
    const bool same_start = !bare(k).empty() && bare(k).front() == w.front();
    // Strictly nearer always wins. On a tie, the first word seen is kept unless a later one shares
    // the first letter and the kept one does not.
    if (d < best_distance || (d == best_distance && same_start && !best_same_start))
      best_distance = d, best = k, best_same_start = same_start;
  }
  const size_t allowed = w.size() <= 3 ? 1 : w.size() <= 6 ? 2 : 3;
  // A distance of 0 is not offered here; the word then falls through to the prefix search, which
  // requires the prefix to match a single known word.
  if (best && best_distance > 0 && best_distance <= allowed) return best;
  // The start of a single known word ("--break" for "--breakdown").
  std::optional<std::string> prefixed;
  for (const auto& k : known)
    if (w.size() >= 3 && bare(k).starts_with(w)) {
      // Two known words start with the typed text, so the hint would be ambiguous and none is
      // given.
      if (prefixed) return std::nullopt;
      prefixed = k;
    }
  return prefixed;
}

// Produces a suffix to append to an error message, starting with "; ", or an empty string when
// nearest finds nothing.
std::string did_you_mean(std::string_view word, const std::vector<std::string>& known) {
  auto n = nearest(word, known);
  return n ? "; did you mean '" + *n + "'?" : "";
}

// Joins with commas and an "or" before the last word: {"a","b","c"} gives "a, b or c", one word
// gives itself and no words give "".
std::string one_of(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) out += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
  return out;
}

// Any shell other than the three named gives nullopt, so the caller decides the error.
std::optional<std::string> completion_script(std::string_view shell) {
  if (shell == "bash") return bash_script();
  if (shell == "zsh") return zsh_script();
  if (shell == "fish") return fish_script();
  return std::nullopt;
}

}  // namespace tavik::cli
