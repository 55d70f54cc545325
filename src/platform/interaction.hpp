// Interaction payloads: pure translations between what an agent asks (approvals, questions,
// sub-agent tool calls, token usage, image views) and what the host shows or answers, plus the
// permission-mode control body for Claude Code. Nothing here has side effects; every JSON value
// is built with its keys in the order the agents and the host expect.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace tavik::interaction {

// Shared with the Claude launch spec, which refuses the same unknown modes.
inline constexpr std::string_view kInvalidClaudeMode = "Invalid Claude permission mode";

// True for the Codex server requests that wait for the user (approvals and user input).
bool is_codex_interactive(std::string_view method);

// The `result` of the reply to a Codex approval request, in the request's own vocabulary: the
// item approvals take "accept" / "acceptForSession" / "decline", the legacy "applyPatchApproval"
// and "execCommandApproval" take "approved" / "approved_for_session" / {"denied": {...}}.
// `session` widens an acceptance to the whole session. "Unsupported approval request" for any
// other method.
Result<Json> codex_approval(std::string_view method, const Json& params, bool accepted, bool session);

// The normalised question list of Claude Code's question tool input, or nullopt when the payload
// breaks a rule (1..4 distinct non-blank questions, each with 2..4 non-blank option labels).
std::optional<Json> claude_questions(const Json& input);

// `input` with its "answers" member mapping each question text to the user's answer.
// "Invalid Claude questions" / "Every question requires an answer".
Result<Json> claude_question_answer(const Json& input, const Json& answers);

// contextTokens / contextWindow / contextPercent from a Codex token-usage object; each key only
// when its inputs exist. A 12,000-token reserve is never counted as available.
Json codex_context_usage(const Json& usage);

// {"file_path": path} as compact JSON when `value` names a local image by absolute path or
// file URL; nullopt otherwise.
std::optional<std::string> codex_image_read_payload(const Json& value);

// The transcript blocks that show a Codex sub-agent ("collaboration") item in the given phase.
std::vector<Json> codex_collaboration_blocks(const Json& item, std::string_view phase);

// The body of a Claude Code "set_permission_mode" control request for one of the engine's
// modes ("plan", "approve", "acceptEdits", "bypass"); "Invalid Claude permission mode" otherwise.
Result<Json> claude_mode(std::string_view mode);

}  // namespace tavik::interaction
