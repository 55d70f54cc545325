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

struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;  // "--name" -> value (the last one given)
  std::set<std::string> flags;                // "--name" given without value
  bool has(const std::string& name) const { return flags.count(name) > 0; }
  const std::string* value(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  }
};

// Options every command takes besides its own.
inline const std::set<std::string> kGlobalValued = {"--engine", "--home", "--profile"};

// Splits `argv` into positional words, options with a value ("--x V" or "--x=V") and flags.
// "-h" is "--help". The error names the unknown option or the missing value.
std::expected<Args, std::string> parse_args(const std::vector<std::string>& argv, const std::set<std::string>& valued,
                                            const std::set<std::string>& flags);

struct Context {
  std::string command;  // "tavik usage", for messages
  Term term;
  EngineOptions engine;
};

// Fills the engine options from --engine, --home and --profile, or their defaults: the engine
// beside this program, $HOME, and ~/.local/share/tavik-engine/profile (created when missing).
std::expected<EngineOptions, std::string> engine_options(const Args& args);

// "tavik usage: message" on standard error; returns `status`.
int fail(const Context& ctx, const std::string& message, int status = kExitFailure);
// The same followed by the pointer to --help; returns 2.
int usage_error(const Context& ctx, const std::string& message);

// Starts the engine for a command, telling the user why when it cannot.
std::unique_ptr<EngineLink> start_engine(const Context& ctx);

// The reply's "result", or a failure message built from its "error" (code and message).
std::expected<Json, std::string> result_of(const Json& reply);

// "claude" -> "Claude Code", "codex" -> "Codex", "antigravity" -> "Antigravity".
std::string agent_title(const std::string& agent);
bool is_agent(const std::string& name);

int run_usage(Context& ctx, const std::vector<std::string>& argv);
int run_history(Context& ctx, const std::vector<std::string>& argv);
int run_chat(Context& ctx, const std::vector<std::string>& argv);
int run_schema(Context& ctx, const std::vector<std::string>& argv);

}  // namespace tavik::cli
