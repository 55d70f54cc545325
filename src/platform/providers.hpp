// Launch specs and control messages of the agents: the engine's session settings (permission
// mode, model, effort, the agent's own id to resume) become the exact command line of Claude Code
// or Antigravity, the engine's sandbox choice becomes Codex's three settings, and the messages the
// engine writes to Claude Code are built here. Pure construction: nothing is started or read, and
// every validation failure is reported before anything could start. A real agent refuses a
// session over one argument out of place, so argument and key order are exact.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/process.hpp"
#include "platform/shell_env.hpp"

namespace tavik::providers {

// Prompts for Antigravity travel on its command line.
inline constexpr size_t kMaxAntigravityPromptBytes = 8 * 1024 * 1024;
// Claude Code waits this long for background tasks at the end of a printed turn unless the user
// chose otherwise; the engine keeps the process alive between turns, so it must not wait.
inline constexpr std::string_view kBackgroundWaitCeilingVar = "CLAUDE_CODE_PRINT_BG_WAIT_CEILING_MS";

// Whether the agents this process starts run with root privileges (they inherit its user).
bool agents_run_as_root();

// Claude Code in stream-JSON mode for one session. Modes: "plan", "approve", "acceptEdits",
// "bypass". Empty model or effort counts as absent.
// Every mode is launched so that a later live switch to any other mode behaves as that mode says:
// permission questions always go to the engine over stdio, the starting mode is always given
// explicitly (so the user's own default mode in the agent's settings cannot replace it), and
// dangerous skipping is allowed rather than switched on. Claude Code refuses to start as root
// with skipping allowed, so as root it is allowed only for a "bypass" launch (which the agent
// then refuses with its own message); a live switch to "bypass" is refused by the agent there.
Result<ProcessSpec> claude_spec(std::string_view executable, std::string_view workspace,
                                const ShellEnvironment& environment, std::string_view permission_mode,
                                std::optional<std::string_view> model, std::optional<std::string_view> effort,
                                std::optional<std::string_view> resume_session,
                                bool as_root = agents_run_as_root());

// One Antigravity turn: the prompt on the command line. Modes: "plan", "accept-edits", "bypass".
Result<ProcessSpec> antigravity_spec(std::string_view executable, std::string_view workspace,
                                     const ShellEnvironment& environment, std::string_view prompt,
                                     std::string_view permission_mode, std::optional<std::string_view> model,
                                     std::optional<std::string_view> conversation);

struct CodexSandbox {
  std::string sandbox;          // the thread's "sandbox"
  std::string approval_policy;  // "approvalPolicy"
  Json sandbox_policy;          // the turn's "sandboxPolicy" object
};
// "read-only", "workspace-write" (writable root: `root`) or "bypass".
Result<CodexSandbox> codex_sandbox(std::string_view mode, std::string_view root);

Json claude_user_message(std::string_view text);
Json claude_interrupt(std::string_view request_id);
Json claude_stop_task(std::string_view request_id, std::string_view task_id);
// The engine's answer to a control request that Claude Code sent.
Json claude_control_response(std::string_view request_id, Json response);

}  // namespace tavik::providers
