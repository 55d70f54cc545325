// The engine binary set up for agent-session tests: a temporary home and project folder, a quick
// login shell (/bin/sh) for the environment capture, and a marker variable in the engine's
// environment that every agent child inherits, so that a test finds the agents in the process
// table also after the engine has gone. Panels run the scripted fake Claude Code through small
// wrapper scripts, one per scenario, each with its own log of what the fake received.
//
// Output is kept line by line as the engine printed it, so that tests can compare whole lines as
// text and look back at any of them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "support/engine_process.hpp"
#include "support/temp_dir.hpp"

namespace tavik::test {

class SessionEngine {
 public:
  // `env` is added to the engine's environment (after the defaults, so it may replace them).
  explicit SessionEngine(std::map<std::string, std::string> env = {});
  ~SessionEngine();
  SessionEngine(const SessionEngine&) = delete;
  SessionEngine& operator=(const SessionEngine&) = delete;

  EngineProcess& engine() { return engine_; }
  const TempDir& dir() const { return dir_; }
  std::string home() const { return (dir_.path() / "home").string(); }
  std::string project() const { return (dir_.path() / "project").string(); }

  // An executable that runs the fake Claude Code with `scenario`, logging to log_path(name), with
  // `env` added to its environment. Called again for the same name, it replaces the scenario
  // (read at each launch of the fake).
  std::string fake_claude(std::string_view name, std::string_view scenario = "",
                          const std::map<std::string, std::string>& env = {});
  std::filesystem::path log_path(std::string_view name) const;
  // What the fake of `name` logged: "ARGS [...]" at each launch, then every line it read.
  std::vector<std::string> log_lines(std::string_view name) const;
  // Lines read by the fake (the "ARGS" lines left out).
  std::vector<std::string> received(std::string_view name) const;
  // Waits until the fake of `name` has logged `count` lines containing `needle`.
  bool wait_logged(std::string_view name, std::string_view needle, size_t count = 1,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // Sends a request frame (checked against the protocol schema).
  void request(uint64_t id, std::string_view method, const Json& params);
  // Sends a request frame that is malformed on purpose, unchecked.
  void request_unchecked(uint64_t id, std::string_view method, const Json& params);
  // {"panelId","engine":"claude","cwd":project,"executable","mode"}.
  Json start_params(std::string_view panel, const std::string& executable, std::string_view mode = "approve") const;

  // Every output line so far, in order (reads what has arrived).
  const std::vector<std::string>& lines();
  // Waits for a line at or after `from` that `match` accepts (given the parsed frame); its index.
  std::optional<size_t> wait_line(const std::function<bool(const Json&)>& match, size_t from = 0,
                                  std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The reply to request `id` (searched from the first line), parsed.
  std::optional<Json> reply(uint64_t id, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Index of the reply line to request `id`.
  std::optional<size_t> reply_index(uint64_t id, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Index of the event {"type":"status","status":status} of `panel` at or after `from`.
  std::optional<size_t> wait_status(std::string_view panel, std::string_view status, size_t from = 0,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Index of the first event of `type` for `panel` at or after `from`.
  std::optional<size_t> wait_event(std::string_view panel, std::string_view type, size_t from = 0,
                                   std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The event lines of `panel` in [from, to), as printed.
  std::vector<std::string> event_lines(std::string_view panel, size_t from, size_t to);

  // Starts a Claude panel with the fake and waits for its reply; the reply's "result".
  Json start(uint64_t id, std::string_view panel, const std::string& executable, std::string_view mode = "approve");

  // Processes that carry this engine's marker (the engine left out) and the engine's children,
  // running or unreaped.
  std::vector<pid_t> agent_processes() const;
  // Polls until no agent process is left.
  bool no_agent_left(std::chrono::milliseconds limit = std::chrono::seconds(15)) const;

 private:
  TempDir dir_;
  std::string marker_;
  EngineProcess engine_;
  std::vector<std::string> lines_;
};

// A login shell that waits at a FIFO until the test opens it, so that starts stay pending (they
// capture the login environment first) until the test lets them go on. Opening the FIFO for
// reading blocks without using the processor until a writer exists; the test's end stays open.
class GatedShell {
 public:
  GatedShell();
  ~GatedShell();
  GatedShell(const GatedShell&) = delete;
  GatedShell& operator=(const GatedShell&) = delete;

  // The shell's path, for SHELL.
  const std::string& path() const { return shell_; }
  void open();

 private:
  TempDir dir_;
  std::string shell_;
  int writer_ = -1;
};

// `line` with every "completedAt":<number> (a wall-clock stamp) set to 0.
std::string without_stamps(std::string line);

// Processes whose environment holds NAME=value exactly, running (not zombies).
std::vector<pid_t> processes_with_environment(std::string_view entry);
// Direct children of `parent`, in any state.
std::vector<pid_t> children_of(pid_t parent);
// Bytes waiting in the pipe that is standard input of `pid`; nullopt when it cannot be read.
std::optional<int> stdin_backlog(pid_t pid);

}  // namespace tavik::test
