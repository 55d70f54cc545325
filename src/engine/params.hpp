// Typed parameters of the session host's requests. Every helper reads from `params`; when
// `params` is not an object every key counts as absent. Failures carry the fixed texts the host
// shows, as message errors.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace tavik::params {

// Longest string parameter, in bytes.
inline constexpr size_t kMaxStringBytes = 4 * 1024 * 1024;

// Also the answer when a Codex executable cannot be resolved to its canonical path.
inline constexpr std::string_view kInvalidExecutable = "Invalid provider executable";

// A string of 1..4 MiB without NUL.
Result<std::string> string(const Json& params, std::string_view key);
// Absent or null gives nullopt; otherwise a string of 0..4 MiB without NUL.
Result<std::optional<std::string>> optional(const Json& params, std::string_view key);
// Absent gives false; otherwise a JSON boolean (null is refused).
Result<bool> optional_bool(const Json& params, std::string_view key);
// A JSON boolean.
Result<bool> required_bool(const Json& params, std::string_view key);
// `executable`: an absolute path naming an existing regular file (links followed).
Result<std::string> executable(const Json& params);
// Whether `mode` is a permission mode of `engine` ("claude", "codex" or "antigravity").
bool valid_mode(std::string_view engine, std::string_view mode);

}  // namespace tavik::params
