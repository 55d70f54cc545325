// Where the tests find the real agents that scripts/install-agents puts in its cache folder
// (`make test` runs it). Tests that need one skip with `kRealAgentMissing` when it is absent, so
// the suite still runs on a machine without them; ctest counts a test program that prints that
// text as skipped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavik::test {

inline constexpr std::string_view kRealAgentMissing =
    "real agent not installed: run scripts/install-agents (or set TAVIK_CLAUDE_BIN / TAVIK_CODEX_BIN)";

// The executable named by TAVIK_CLAUDE_BIN, else bin/claude of the cache folder
// (${TAVIK_AGENT_CACHE:-$HOME/.cache/tavik-agents}); nothing when it is not an executable file.
// The result is an absolute path (a link into the cache, as installed).
std::optional<std::string> real_claude();
// The same for Codex: TAVIK_CODEX_BIN, else bin/codex of the cache folder.
std::optional<std::string> real_codex();

}  // namespace tavik::test
