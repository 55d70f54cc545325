/*
 * Turns session settings into process specs and Claude Code messages. Each spec function checks
 * its inputs in a fixed order and returns the first failure. Only then does it call base_spec for
 * the executable, working folder and child environment, and attach the argument list.
 * codex_sandbox maps one mode name onto three Codex settings. The message builders wrap ids and
 * text in Claude Code's control and user shapes.
 */
#include "platform/providers.hpp"

#include <unistd.h>

#include <cstdlib>

#include "core/validate.hpp"
#include "platform/interaction.hpp"
#include "platform/inventory.hpp"

namespace tavik::providers {

namespace {

// This effort value is never passed on as is: it becomes effort "xhigh" plus a settings object
// that turns ultracode on.
constexpr std::string_view kUltracodeEffort = "ultracode";

// An empty value counts as absent, so a model of "" adds no --model pair at all.
bool given(const std::optional<std::string_view>& v) { return v && !v->empty(); }

// Leaves the arguments empty for the caller; a failure from child_overrides is returned before any
// spec exists.
Result<ProcessSpec> base_spec(std::string_view executable, std::string_view workspace,
                              const ShellEnvironment& environment) {
  auto overrides = environment.child_overrides(executable);
  if (!overrides) return fail(overrides.error());
  ProcessSpec spec{std::string(executable)};
  spec.working_directory = std::string(workspace);
  spec.environment_overrides = std::move(*overrides);
  return spec;
}

}  // namespace

// The effective user id decides this, since that is the user a started child inherits.
bool agents_run_as_root() { return ::geteuid() == 0; }

Result<ProcessSpec> claude_spec(std::string_view executable, std::string_view workspace,
                                const ShellEnvironment& environment, std::string_view permission_mode,
                                std::optional<std::string_view> model, std::optional<std::string_view> effort,
                                std::optional<std::string_view> resume_session, bool as_root) {
  // The agent's name for the mode is the one a live switch sends.
  auto mode_body = interaction::claude_mode(permission_mode);
  // An unknown permission mode fails here, through claude_mode's own error, before any argument is
  // built.
  if (!mode_body) return fail(mode_body.error());
  std::string agent_mode = (*mode_body)["mode"].get<std::string>();
  std::vector<std::string> args = {"-p", "--input-format", "stream-json", "--output-format", "stream-json",
                                   "--verbose", "--include-partial-messages", "--permission-prompt-tool", "stdio"};
  // Worked cases: not root with any mode adds the flag; root with "plan" leaves it out; root with
  // "bypass" adds it.
  if (!as_root || permission_mode == "bypass") args.emplace_back("--allow-dangerously-skip-permissions");
  args.emplace_back("--permission-mode");
  args.push_back(std::move(agent_mode));
  if (given(model)) {
    if (!inventory::safe_claude_model(*model)) return fail_message("Invalid Claude model");
    args.insert(args.end(), {"--model", std::string(*model)});
  }
  if (given(effort)) {
    // Checked before valid_token, so "ultracode" is translated rather than validated as a token.
    if (*effort == kUltracodeEffort) {
      args.insert(args.end(), {"--effort", "xhigh", "--settings", R"({"ultracode":true})"});
    } else {
      if (!valid_token(*effort)) return fail_message("Invalid CLI token: --effort");
      args.insert(args.end(), {"--effort", std::string(*effort)});
    }
  }
  // Unlike model and effort, an empty id is not skipped here; it is left to valid_id to accept or
  // refuse.
  if (resume_session) {
    if (!valid_id(*resume_session)) return fail_message("Invalid session id");
    args.insert(args.end(), {"--resume", std::string(*resume_session)});
  }
  auto spec = base_spec(executable, workspace, environment);
  if (!spec) return spec;
  spec->arguments = std::move(args);
  // The "0" ceiling is set only when this process's own environment lacks the variable, so a value
  // the user set there is left alone.
  const std::string var(kBackgroundWaitCeilingVar);
  // Not `[var] = "0"`: g++ 12 warns falsely (-Wrestrict) on assigning that literal there.
  if (std::getenv(var.c_str()) == nullptr) spec->environment_overrides.insert_or_assign(var, std::string(1, '0'));
  return spec;
}

Result<ProcessSpec> antigravity_spec(std::string_view executable, std::string_view workspace,
                                     const ShellEnvironment& environment, std::string_view prompt,
                                     std::string_view permission_mode, std::optional<std::string_view> model,
                                     std::optional<std::string_view> conversation) {
  // The prompt travels as one argument, and an argument cannot carry a NUL byte, so one anywhere
  // is refused.
  if (prompt.size() > kMaxAntigravityPromptBytes || prompt.find('\0') != std::string_view::npos)
    return fail_message("Invalid prompt");
  std::vector<std::string> args = {"--print", std::string(prompt), "--output-format", "stream-json",
                                   "--print-timeout", "2h"};
  // Only these three names pass; Claude's "approve" or "acceptEdits" fail here. "bypass" becomes a
  // flag rather than a --mode value.
  if (permission_mode == "accept-edits" || permission_mode == "plan") {
    args.insert(args.end(), {"--mode", std::string(permission_mode)});
  } else if (permission_mode == "bypass") {
    args.emplace_back("--dangerously-skip-permissions");
  } else {
    return fail_message("Invalid Antigravity permission mode");
  }
  if (given(model)) {
    if (!inventory::safe_model_label(*model)) return fail_message("Invalid Antigravity model");
    args.insert(args.end(), {"--model", std::string(*model)});
  }
  if (conversation) {
    if (!valid_id(*conversation)) return fail_message("Invalid conversation id");
    args.insert(args.end(), {"--conversation", std::string(*conversation)});
  }
  // The checks above all run first, so a bad prompt, mode, model or id is reported even when the
  // environment would also fail.
  auto spec = base_spec(executable, workspace, environment);
  if (!spec) return spec;
  spec->arguments = std::move(args);
  return spec;
}

// Example: ("workspace-write", "/w") yields "workspace-write", "on-request" and a policy whose
// writableRoots is ["/w"]; only this mode uses `root`.
Result<CodexSandbox> codex_sandbox(std::string_view mode, std::string_view root) {
  if (mode == "read-only")
    return CodexSandbox{"read-only", "on-request", Json{{"type", "readOnly"}, {"networkAccess", false}}};
  if (mode == "workspace-write")
    return CodexSandbox{"workspace-write", "on-request",
                        Json{{"type", "workspaceWrite"},
                             {"writableRoots", Json::array({std::string(root)})},
                             {"networkAccess", false},
                             {"excludeTmpdirEnvVar", false},
                             {"excludeSlashTmp", false}}};
  if (mode == "bypass") return CodexSandbox{"danger-full-access", "never", Json{{"type", "dangerFullAccess"}}};
  return fail_message("Invalid Codex sandbox mode");
}

Json claude_user_message(std::string_view text) {
  return Json{{"type", "user"},
              {"message", {{"role", "user"}, {"content", Json::array({Json{{"type", "text"}, {"text", text}}})}}}};
}

Json claude_interrupt(std::string_view request_id) {
  return Json{{"type", "control_request"}, {"request_id", request_id}, {"request", {{"subtype", "interrupt"}}}};
}

Json claude_stop_task(std::string_view request_id, std::string_view task_id) {
  return Json{{"type", "control_request"},
              {"request_id", request_id},
              {"request", {{"subtype", "stop_task"}, {"task_id", task_id}}}};
}

// `request_id` must be the id Claude Code sent with its request; the answer is always reported
// with the subtype "success".
Json claude_control_response(std::string_view request_id, Json response) {
  return Json{{"type", "control_response"},
              {"response", {{"subtype", "success"}, {"request_id", request_id}, {"response", std::move(response)}}}};
}

}  // namespace tavik::providers
