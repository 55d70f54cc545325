// The login shell's environment and the finding of agent executables.
//
// The engine is started from a desktop session whose environment is thin; agents live in
// directories that only the user's login shell knows and read credentials exported there. The
// login shell is run once with "-ilc" to print its environment between markers; only its PATH
// and a fixed set of agent variables are kept. No global state: callers cache the result. Every
// capture failure is treated alike by callers: they go on with the empty ShellEnvironment.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/process.hpp"

namespace tavik {

// The default login shell when SHELL is not set.
inline constexpr std::string_view kDefaultLoginShell = "/bin/zsh";
inline constexpr std::chrono::milliseconds kMaxCaptureLimit{8000};
inline constexpr size_t kMaxCaptureBytes = 1024 * 1024;

struct ShellEnvironment {
  std::vector<std::string> path;                    // absolute directories, login PATH order
  std::map<std::string, std::string> variables;     // only the kept agent variables

  // Environment overrides for a child running `executable`: the kept variables the engine does
  // not already set to a non-empty value, and PATH = the executable's directory, the login path,
  // extra_bin_dirs() and the engine's own PATH. "Invalid executable search path" when a
  // directory contains ':'.
  Result<std::map<std::string, std::string>> child_overrides(std::string_view executable) const;

  bool operator==(const ShellEnvironment&) const = default;
};

// capture_environment of $SHELL (or /bin/zsh).
Result<ShellEnvironment> discover_login_environment(std::chrono::milliseconds limit,
                                                    const OwnerFlag& owner = nullptr);

// Runs `shell -ilc <script>` with at most min(limit, 8 s); the shell's whole group is killed
// afterwards in every case. When `owner` is given the group is registered under it while the
// shell runs, so that a session that goes away meanwhile (the engine ending, say) kills it too.
Result<ShellEnvironment> capture_environment(std::string_view shell, std::chrono::milliseconds limit,
                                             const OwnerFlag& owner = nullptr);

// Reads the environment between the last begin marker and the end marker after it.
Result<ShellEnvironment> parse_capture(std::string_view bytes);

// Where package managers put executables that a thin PATH misses ($HOME-based ones only when
// HOME is set).
std::vector<std::string> extra_bin_dirs();

// The first executable regular file named `name` in: ($HOME/.local/bin for agy), the engine's
// PATH, the login path, extra_bin_dirs(). An `agy` must lead into the Antigravity application.
// Absent for a name that is not a plain file name (nothing is touched then).
std::optional<std::string> resolve_binary(std::string_view name, const ShellEnvironment& environment);

}  // namespace tavik
