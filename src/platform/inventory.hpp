// What the engine knows about the agents' models without asking them, and the bounded runner for
// one-shot agent commands.
//
// The catalog is a fixed JSON text parsed afresh on every call (member order is what the host
// shows). provider_model turns the engine's model id into the value an agent's command line
// takes: Antigravity ids become their labels, optionally with an effort word; other agents' ids
// pass unchanged.
//
// run_probe_bounded runs one child with standard input from the null device and collects its two
// output streams, each capped at the output limit (the pipes are drained past the cap, so a
// chatty child never stalls), within a time limit (at most 600 s). The child leads its own
// process group; the group is registered under the caller's cancellation flag and is killed on
// every way out, so grandchildren that hold the pipes go too. A cancelled run yields no output.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/process.hpp"

namespace tavik::inventory {

inline constexpr size_t kMaxProbeOutputBytes = 64 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kMaxProbeTime{600'000};

// The catalog entries of "claude", "codex" or "antigravity"; an empty array for anything else.
Json bundled_models(std::string_view provider);

// The agent's command-line value for the engine's model id (see the header comment).
std::string provider_model(std::string_view provider, std::string_view model);

// "gemini-3.1-pro-HIGH" -> ("gemini-3.1-pro", "high"); nullopt unless the suffix after the last
// '-' is an Antigravity effort and the base is a CLI token.
std::optional<std::pair<std::string, std::string>> split_antigravity_id(std::string_view id);
// "Gemini 3.1 Pro (High)" -> ("Gemini 3.1 Pro", "high"); nullopt unless the final parenthesis
// holds an Antigravity effort and the base is not blank.
std::optional<std::pair<std::string, std::string>> split_antigravity_label(std::string_view label);

// 1..100 bytes from [A-Za-z0-9.\-\[\]_], starting with a letter or digit (context suffixes such
// as "[1m]" are allowed).
bool safe_claude_model(std::string_view s);
// 1..100 bytes from [A-Za-z0-9 ()+.\-_], starting with a letter or digit (Antigravity ids and
// labels).
bool safe_model_label(std::string_view s);

struct ProbeOutput {
  std::string standard_output;    // lossy UTF-8
  std::string standard_error;     // lossy UTF-8
  std::optional<int32_t> exit_code;  // only when the child exited (not signalled)
  bool timed_out = false;
};

// "Invalid probe executable or working directory" for an unsafe program path or a working
// directory that is unsafe or not a directory; the closed error when `cancel` is set before the
// start or during the run; the I/O error when the child cannot be started or waited for.
Result<ProbeOutput> run_probe_bounded(const ProcessSpec& spec, std::chrono::milliseconds time_limit,
                                      const OwnerFlag& cancel, size_t output_limit);

}  // namespace tavik::inventory
