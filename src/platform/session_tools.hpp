// Session titles and slash commands.
//
// generate_session_title runs one agent once, in a private throw-away directory (removed on every
// way out), with a fixed prompt asking for a short title of what the user's first message was
// about, and cleans the answer. Ordinary failures (empty text, a failing or timed-out program, an
// answer of NONE or one that cleans down to almost nothing) give no title; only a bad engine
// name, a directory that cannot be made and a runner failure are errors.
//
// list_slash_commands gathers the command files of the user's and the project's
// ".claude/commands" folders (nested folders give "a:b" names; a project file overrides a global
// one of the same name) and the built-in commands that no file hides. Built-ins come first, then
// names in "en_US" collation order. Unreadable files and folders are skipped silently.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/process.hpp"
#include "platform/shell_env.hpp"

namespace tavik::session_tools {

inline constexpr std::chrono::milliseconds kTitleTimeLimit{25'000};
inline constexpr size_t kTitleOutputLimit = 16 * 1024;

// `engine` is "claude", "codex" or "antigravity" ("Invalid provider" otherwise); `executable` is
// the resolved agent. Cancellation through `cancel` is the runner's closed error.
Result<std::optional<std::string>> generate_session_title(
    const ShellEnvironment& environment, std::string_view engine, std::string_view executable,
    std::string_view user_text, std::optional<std::string_view> model,
    std::optional<std::string_view> provider_model, const OwnerFlag& cancel);

// The user's text as it goes into the title prompt: image and mention placeholders blanked out,
// trimmed, and cut to 2,000 UTF-16 units.
std::string clamp_title_prompt(std::string_view text);

// The title in an agent's answer: first non-blank line, without quotes, markdown emphasis or
// trailing punctuation, at most 48 UTF-16 units (cut at a word when that keeps more than 24).
std::optional<std::string> clean_title(std::string_view raw);

// The answer text in Antigravity's stream-JSON output: its text deltas joined, or else the
// response of its result event.
std::string parse_antigravity_title(std::string_view output);

// "Unsafe command root" when `home` or `cwd` is not a safe absolute path.
Result<Json> list_slash_commands(std::string_view home, std::optional<std::string_view> cwd);

}  // namespace tavik::session_tools
