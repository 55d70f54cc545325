// What every command of the command-line host shares: the parsed command line, the terminal,
// where the engine and its folders are, and the way errors are told to the user (a message on
// standard error and a non-zero exit status: 1 when the work failed, 2 when the command line was
// wrong, 130 after Ctrl-C).
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/engine_link.hpp"
#include "cli/term.hpp"

namespace tavik::cli {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;

inline const std::vector<std::string> kAgents = {"claude", "codex", "antigravity"};

inline constexpr const char* kVersion = "0.2.2";

struct Args {
  std::vector<std::string> path;        // the command reached: {"usage", "daily"}
  std::vector<std::string> positional;  // the words after it
  std::map<std::string, std::string> values;  // "--name" -> value (the last one given)
  std::set<std::string> flags;                // "--name" given without value
  bool has(const std::string& name) const { return flags.count(name) > 0; }
  const std::string* value(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  }
};

struct ArgsError {
  std::string message;
  std::vector<std::string> path;  // the command reached before the error
};

// True for an option every command takes that carries a value (--home DIR).
bool global_takes_value(const std::string& name);

// Splits the words after the command at `path` ({"usage"}) into its subcommand (the first
// positional word, when it names one), positional words, options with a value ("--x V" or
// "--x=V") and flags, by the command table. "-h" is "--help". Unless --help is given, every
// option must be one the command reached takes, and a value with choices one of them. The
// error names the unknown option or value, with the nearest known one.
std::expected<Args, ArgsError> parse_args(const std::vector<std::string>& path, const std::vector<std::string>& argv);

struct Context {
  std::string command;  // "tavik usage", for messages
  Term term;
  EngineOptions engine;
};

// The command line of the command at `path`, parsed (see parse_args); ctx.command names the
// command reached and --color is applied to ctx.term. With --help the command's help is printed
// and the status is 0; a wrong command line is told (usage_error) and the status is 2.
std::expected<Args, int> command_line(Context& ctx, const std::vector<std::string>& path,
                                      const std::vector<std::string>& argv);

// Fills the engine options from --engine, --home and --profile, or their defaults: the engine
// beside this program, $HOME, and ~/.local/share/tavik-engine/profile (created when missing).
// A home that is not an existing folder is an error ("no such folder"): nothing is created in it.
std::expected<EngineOptions, std::string> engine_options(const Args& args);

// "tavik usage: message" on standard error; returns `status`.
int fail(const Context& ctx, const std::string& message, int status = kExitFailure);
// The same followed by the pointer to --help; returns 2.
int usage_error(const Context& ctx, const std::string& message);

// Starts the engine for a command, telling the user why when it cannot.
std::unique_ptr<EngineLink> start_engine(const Context& ctx);

// The reply's "result", or a failure message built from its "error" (code and message).
std::expected<Json, std::string> result_of(const Json& reply);
// The code of the reply's error ("invalid_request"), or "".
std::string error_code(const Json& reply);

// "claude" -> "Claude Code", "codex" -> "Codex", "antigravity" -> "Antigravity".
std::string agent_title(const std::string& agent);
bool is_agent(const std::string& name);

int run_usage(Context& ctx, const std::vector<std::string>& argv);
// `tavik usage daily|weekly|monthly|session|blocks`, its command line parsed.
int run_usage_report(Context& ctx, const Args& args);
int run_history(Context& ctx, const std::vector<std::string>& argv);
int run_chat(Context& ctx, const std::vector<std::string>& argv);
int run_schema(Context& ctx, const std::vector<std::string>& argv);
int run_statusline(Context& ctx, const std::vector<std::string>& argv);

}  // namespace tavik::cli
