// What the session host asks of a runtime. Commands travel on the runtime's unbounded command
// channel, so sending one never blocks the host's thread.
//
// Inside a runtime a "panel" is the host's session generation (one number per started session)
// and a turn's "generation" is its dispatch id; both come from the host's one counter, the runtime
// only stores and compares them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace tavik::runtime {

struct StartCommand {
  uint64_t request_id = 0;  // pending key the `started` event answers
  uint64_t panel = 0;
  // Identifies this start among the panel's starts (the host uses the pending key, so a
  // reconnection's start outdates an earlier one still launching).
  uint64_t generation = 0;
  std::string provider;  // "claude", "codex" or "antigravity"
  std::string cwd;
  std::string model;   // may be empty
  std::string effort;  // may be empty
  std::string mode;
  std::optional<std::string> resume_session;
  std::optional<std::string> executable;
  std::optional<std::string> provider_model;
  // How many seconds the panel may stay idle before its agent is put to sleep; none: never.
  std::optional<uint64_t> idle_seconds;
};

struct TitleCommand {
  uint64_t request_id = 0;
  uint64_t panel = 0;
  std::string provider;
  std::string prompt;
  std::string cwd;
  std::string model;  // may be empty
  std::optional<std::string> provider_model;
};

struct SlashCommandsCommand {
  uint64_t request_id = 0;
  uint64_t panel = 0;
  std::string provider;
  std::string cwd;
  std::string home;  // the engine's home; empty: $HOME
};

struct SendCommand {
  uint64_t panel = 0;
  uint64_t generation = 0;  // the dispatch id
  std::string text;
  std::string provider;
  std::string cwd;
  std::string model;
  std::string effort;
  std::string mode;
  std::optional<std::string> provider_session;
};

struct PermissionCommand {
  uint64_t panel = 0;
  std::string request_id;
  bool allow = false;
  std::string scope;  // "once" unless the host said otherwise
  std::optional<std::string> message;
  std::optional<Json> updated_input;
};

struct UserInputCommand {
  uint64_t panel = 0;
  std::string request_id;
  Json answers;
};

struct RemoteControlCommand {
  uint64_t panel = 0;
  uint64_t request_id = 0;  // pending key the `remote_control_result` event answers
  bool enabled = false;
  std::optional<std::string> name;
};

struct SetModeCommand {
  uint64_t panel = 0;
  std::string mode;
};

struct SkillRootsCommand {
  uint64_t panel = 0;
  std::vector<std::string> roots;
};

struct InterruptCommand {
  uint64_t panel = 0;
};

struct StopCommand {
  uint64_t panel = 0;
};

struct ShutdownCommand {};

using Command = std::variant<StartCommand, TitleCommand, SlashCommandsCommand, SendCommand,
                             PermissionCommand, UserInputCommand, RemoteControlCommand,
                             SetModeCommand, SkillRootsCommand, InterruptCommand, StopCommand,
                             ShutdownCommand>;

}  // namespace tavik::runtime
